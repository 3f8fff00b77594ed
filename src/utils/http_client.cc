#include "utils/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/exceptions.h"

namespace vornelle {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global state must be set up once, before any handle exists, and
// its set-up is not thread-safe itself.
void ensure_curl_initialised() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    throw Error(std::string("Cannot initialise the HTTP client: ") + curl_easy_strerror(result));
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

bool is_https_url(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  return std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
    return a == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string seconds_text(std::chrono::milliseconds duration) {
  return fmt::format("{}", static_cast<double>(duration.count()) / 1000.0);
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::string url;
  HttpTimeouts timeouts;
  const HeadersCallback* on_headers = nullptr;
  const BodyCallback* on_body = nullptr;

  // What a callback threw; libcurl is C and must not see the exception.
  std::exception_ptr failure;
  bool headers_delivered = false;
  // The headers of the final (not informational, not followed) answer ended.
  bool final_headers_seen = false;
  // No connection is ready for the next request yet (at the start and after a
  // redirect): the connect time-out bounds the wait, not the read time-out.
  bool connecting = true;
  curl_off_t last_received = 0;
  Clock::time_point last_activity = Clock::now();
  bool idle_timed_out = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::chrono::milliseconds idle_limit() const {
    return connecting ? timeouts.connect : timeouts.read;
  }

  void deliver_headers() {
    headers_delivered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    std::optional<std::string> content_length;
    curl_header* header = nullptr;
    if (curl_easy_header(easy, "Content-Length", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
      content_length = header->value;
    }
    if (on_headers && *on_headers) (*on_headers)(status, content_length);
  }

  std::string curl_text(CURLcode code) const {
    return error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  }

  // Last, so that it goes first: libcurl may still refer to the members above.
  std::unique_ptr<CURL, EasyDeleter> handle;
};

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  transfer->last_activity = Clock::now();
  const std::string_view line(data, total);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_header* location = nullptr;
    const bool redirect =
        status >= 300 && status < 400 &&
        curl_easy_header(transfer->easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK;
    if (redirect) {
      transfer->connecting = true;
    } else if (status >= 200) {
      transfer->final_headers_seen = true;
    }
  }
  return total;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (total == 0) return 0;
  transfer->last_activity = Clock::now();
  try {
    if (!transfer->headers_delivered) transfer->deliver_headers();
    for (size_t offset = 0; offset < total; offset += HTTP_PIECE_SIZE) {
      (*transfer->on_body)(data + offset, std::min(HTTP_PIECE_SIZE, total - offset));
    }
  } catch (...) {
    transfer->failure = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
  return total;
}

int on_request_ready(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->connecting = false;
  transfer->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl's low-speed limit averages over several seconds; the read time-out
// must fire after exactly that long without a new byte, so progress is
// tracked here.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (received != transfer->last_received) {
    transfer->last_received = received;
    transfer->last_activity = now;
    return 0;
  }
  if (now - transfer->last_activity >= transfer->idle_limit()) {
    transfer->idle_timed_out = true;
    return 1;
  }
  return 0;
}

// How long the transfer loop may wait for socket activity before the
// progress check must run again.
int poll_wait_ms(const Transfer& transfer) {
  const auto deadline = transfer.last_activity + transfer.idle_limit();
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 1, 1000));
}

bool is_connection_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_HTTP2_STREAM:
    case CURLE_USE_SSL_FAILED:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

[[noreturn]] void throw_transfer_error(const Transfer& transfer, CURLcode code) {
  const std::string& url = transfer.url;
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.idle_timed_out) {
    if (transfer.final_headers_seen) {
      // The answer had started: to the caller the connection was lost.
      throw NetworkConnectionError("Read timed out after " + seconds_text(transfer.timeouts.read) +
                                   " s without new data while receiving " + url);
    }
    if (transfer.connecting) {
      throw NetworkTimeoutError("Connection to " + url + " timed out after " +
                                seconds_text(transfer.timeouts.connect) + " s");
    }
    throw NetworkTimeoutError("Read timed out after " + seconds_text(transfer.timeouts.read) +
                              " s waiting for an answer from " + url);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    throw NetworkTimeoutError("Connection to " + url + " timed out: " + transfer.curl_text(code));
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    if (!is_https_url(url))
      throw Error("Refused to fetch " + url + ": only https URLs are allowed");
    throw Error("Refused to follow a redirect from " + url + " to a location that is not https");
  }
  if (code == CURLE_WEIRD_SERVER_REPLY &&
      std::string_view(transfer.error_buffer).find("Content-Length") != std::string_view::npos) {
    throw InvalidValueError("The Content-Length header of the answer from " + url +
                            " is not a whole number");
  }
  if (code == CURLE_PARTIAL_FILE) {
    throw NetworkConnectionError(
        "Connection to " + url +
        " closed before the whole body arrived: " + transfer.curl_text(code));
  }
  if (is_connection_failure(code)) {
    throw NetworkConnectionError("Connection error reaching " + url + ": " +
                                 transfer.curl_text(code));
  }
  throw Error("Request to " + url + " failed: " + transfer.curl_text(code));
}

// Runs one GET. Returns libcurl's final code once the transfer ended without
// a callback failure; callbacks' exceptions are rethrown.
CURLcode perform(Transfer& transfer) {
  ensure_curl_initialised();
  transfer.handle.reset(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!transfer.handle || !multi) throw Error("Cannot create an HTTP request for " + transfer.url);
  CURL* handle = transfer.handle.get();
  transfer.easy = handle;

  curl_easy_setopt(handle, CURLOPT_URL, transfer.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl does not read SSL_CERT_FILE by itself.
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(bundle, ignored)) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
      curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    }
  }
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(transfer.timeouts.connect.count()));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // An empty list accepts every encoding libcurl can undo; the body arrives decoded.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "vornelle-backend");
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, on_request_ready);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

  transfer.last_activity = Clock::now();
  curl_multi_add_handle(multi.get(), handle);
  // The multi interface lets the loop wake up exactly when the read time-out
  // runs out; curl_easy_perform checks progress only about once a second.
  int running = 1;
  CURLMcode multi_code = CURLM_OK;
  while (multi_code == CURLM_OK) {
    multi_code = curl_multi_perform(multi.get(), &running);
    if (multi_code != CURLM_OK || running == 0) break;
    multi_code = curl_multi_poll(multi.get(), nullptr, 0, poll_wait_ms(transfer), nullptr);
  }
  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE) code = message->data.result;
  }
  curl_multi_remove_handle(multi.get(), handle);
  if (multi_code != CURLM_OK) {
    throw Error("Request to " + transfer.url + " failed: " + curl_multi_strerror(multi_code));
  }
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  return code;
}

}  // namespace

HttpStreamResult http_stream(const std::string& url, const HttpTimeouts& timeouts,
                             const HeadersCallback& on_headers, const BodyCallback& on_body) {
  Transfer transfer;
  transfer.url = url;
  transfer.timeouts = timeouts;
  transfer.on_headers = &on_headers;
  transfer.on_body = &on_body;
  const CURLcode code = perform(transfer);
  if (code != CURLE_OK && code != CURLE_PARTIAL_FILE) throw_transfer_error(transfer, code);
  // An answer without a body never reached the body callback.
  if (!transfer.headers_delivered) transfer.deliver_headers();
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  return HttpStreamResult{status, code == CURLE_PARTIAL_FILE};
}

HttpResponse http_get(const std::string& url, const HttpTimeouts& timeouts) {
  HttpResponse response;
  const HeadersCallback on_headers = [&](long status, const std::optional<std::string>&) {
    response.status = status;
  };
  const BodyCallback on_body = [&](const char* data, std::size_t size) {
    if (response.body.size() + size > HTTP_GET_MAX_BODY) {
      throw Error("The answer from " + url + " exceeds " + std::to_string(HTTP_GET_MAX_BODY) +
                  " bytes");
    }
    response.body.append(data, size);
  };
  Transfer transfer;
  transfer.url = url;
  transfer.timeouts = timeouts;
  transfer.on_headers = &on_headers;
  transfer.on_body = &on_body;
  const CURLcode code = perform(transfer);
  if (code != CURLE_OK) throw_transfer_error(transfer, code);
  if (!transfer.headers_delivered) transfer.deliver_headers();
  return response;
}

}  // namespace vornelle
