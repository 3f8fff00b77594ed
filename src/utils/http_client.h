// HTTPS client (libcurl).
//
// Only https URLs are fetched and only https redirects followed; certificates
// are verified against the system's store, or against the CA bundle named by
// SSL_CERT_FILE when that variable is set. Proxy variables are honoured.
// Failures become: NetworkTimeoutError (connect or read time-out),
// NetworkConnectionError (refused, unresolved, untrusted certificate,
// connection lost), Error for a refused scheme (text names the URL).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vornelle {

struct HttpTimeouts {
  std::chrono::seconds connect{30};
  // The longest wait for further bytes while a body streams.
  std::chrono::seconds read{300};
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One GET, the whole body in memory (for small documents such as the
// catalog). Content encodings are undone. Thread-safe.
HttpResponse http_get(const std::string& url, const HttpTimeouts& timeouts);

// Called once the final status and headers are known: status and the
// Content-Length header's text (nothing when absent). Return false to stop
// before any body byte is delivered.
using HeadersCallback =
    std::function<bool(long status, const std::optional<std::string>& content_length)>;
// Called with each decoded piece of the body (at most 8192 bytes each, never
// empty). Throw to stop the transfer; the exception propagates out of
// http_stream unchanged.
using BodyCallback = std::function<void(const char* data, std::size_t size)>;

// One streamed GET. Returns the final status. Thread-safe.
long http_stream(const std::string& url, const HttpTimeouts& timeouts,
                 const HeadersCallback& on_headers, const BodyCallback& on_body);

}  // namespace vornelle
