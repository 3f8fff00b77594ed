// HTTPS client (libcurl).
//
// Only https URLs are fetched and only https redirects followed; certificates
// are verified against the system's store, or against the CA bundle named by
// SSL_CERT_FILE when that variable names a file. Proxy variables (https_proxy,
// no_proxy, ...) are honoured. Bodies are decoded (gzip, deflate, br) as they
// arrive.
//
// Failures become:
//   NetworkTimeoutError     the connection (TCP and TLS) was not made within
//                           the connect time-out, or no answer came within the
//                           read time-out after the request was sent;
//   NetworkConnectionError  refused, unresolved, certificate not trusted,
//                           connection lost, or no new body bytes within the
//                           read time-out once the body had started to stream;
//   InvalidValueError       a Content-Length header that is not a whole number
//                           (when libcurl itself refuses the header);
//   Error                   a URL or redirect location that is not https (the
//                           text names the URL), too many redirects, a body
//                           whose content encoding is broken, and other faults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace vornelle {

struct HttpTimeouts {
  // Making the connection, TLS handshake included.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  // The longest wait for further bytes (the answer's headers, then each piece
  // of the body), not a bound on the whole transfer.
  std::chrono::milliseconds read{std::chrono::seconds(300)};
};

// The largest body http_get keeps in memory.
inline constexpr std::size_t HTTP_GET_MAX_BODY = 64 * 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string body;
};

// One GET, the whole (decoded) body in memory, for small documents such as
// the catalog. Any status is returned, not raised. A body cut short of its
// Content-Length is a NetworkConnectionError; a body above HTTP_GET_MAX_BODY
// an Error. Thread-safe.
HttpResponse http_get(const std::string& url, const HttpTimeouts& timeouts);

// Called once, when the final answer's status and headers are known and
// before any of its body is delivered: the status and the Content-Length
// header's text as sent (nothing when absent). Throw to stop the transfer;
// the exception leaves http_stream unchanged.
using HeadersCallback =
    std::function<void(long status, const std::optional<std::string>& content_length)>;
// Called with each decoded piece of the body, at most HTTP_PIECE_SIZE bytes
// and never empty. Throw to stop the transfer; the exception leaves
// http_stream unchanged.
using BodyCallback = std::function<void(const char* data, std::size_t size)>;

inline constexpr std::size_t HTTP_PIECE_SIZE = 8192;

struct HttpStreamResult {
  long status = 0;
  // True when the server closed the connection before sending the whole
  // Content-Length: not an error here, callers compare what they received.
  bool cut_short = false;
};

// One streamed GET: the body is handed over piece by piece as it arrives and
// never held whole. Thread-safe.
HttpStreamResult http_stream(const std::string& url, const HttpTimeouts& timeouts,
                             const HeadersCallback& on_headers, const BodyCallback& on_body);

}  // namespace vornelle
