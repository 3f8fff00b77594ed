#include "utils/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "core/exceptions.h"
#include "support/https_server.h"

namespace vornelle {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;

// Generous where nothing should time out (a loaded test machine must not
// fail them); short where a stall is the point.
constexpr HttpTimeouts kPatient{30s, 30s};
constexpr HttpTimeouts kQuickRead{30s, 300ms};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 97) % 26);
  return text;
}

struct Outcome {
  std::string kind;  // "" when nothing was thrown
  std::string text;
};

Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
    return {};
  } catch (...) {
    return {error_type_name(std::current_exception()), error_text(std::current_exception())};
  }
}

// A TCP listener that never accepts: the kernel completes the connection, but
// the TLS handshake is never answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpGet, ReturnsTheDecodedBodyAndAnyStatus) {
  HttpsServer server;
  server.serve_gzip("/catalog.json", R"({"jdk": {}, "jmeter": {}})");
  server.serve_status("/missing", 404);

  const HttpResponse catalog = http_get(server.url("/catalog.json"), kPatient);
  EXPECT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.body, R"({"jdk": {}, "jmeter": {}})");

  const HttpResponse missing = http_get(server.url("/missing"), kPatient);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "status 404");
}

TEST(HttpStream, DeliversHeadersThenPiecesOfAtMost8192Bytes) {
  HttpsServer server;
  const std::string body = pattern(300000);
  server.serve("/archive.zip", body);
  server.serve_redirect("/moved", server.url("/archive.zip"));

  for (const char* path : {"/archive.zip", "/moved"}) {
    SCOPED_TRACE(path);
    long seen_status = 0;
    std::optional<std::string> seen_length;
    std::string received;
    std::size_t largest = 0;
    bool empty_piece = false;
    bool body_before_headers = false;
    const HttpStreamResult result = http_stream(
        server.url(path), kPatient,
        [&](long status, const std::optional<std::string>& length) {
          seen_status = status;
          seen_length = length;
        },
        [&](const char* data, std::size_t size) {
          if (seen_status == 0) body_before_headers = true;
          if (size == 0) empty_piece = true;
          largest = std::max(largest, size);
          received.append(data, size);
        });
    EXPECT_EQ(result.status, 200);
    EXPECT_FALSE(result.cut_short);
    EXPECT_EQ(seen_status, 200);
    EXPECT_EQ(seen_length, "300000");
    EXPECT_FALSE(body_before_headers);
    EXPECT_FALSE(empty_piece);
    EXPECT_EQ(largest, 8192u);
    EXPECT_EQ(received, body);
  }
  EXPECT_EQ(server.requests("/archive.zip"), 2);
}

TEST(HttpStream, HeadersOfABodylessAnswerStillArrive) {
  HttpsServer server;
  server.serve("/empty", "", "application/octet-stream", 204);
  long seen_status = 0;
  std::optional<std::string> seen_length;
  const auto result = http_stream(
      server.url("/empty"), kPatient,
      [&](long status, const std::optional<std::string>& length) {
        seen_status = status;
        seen_length = length;
      },
      [](const char*, std::size_t) { FAIL() << "no body expected"; });
  EXPECT_EQ(result.status, 204);
  EXPECT_EQ(seen_status, 204);
  EXPECT_EQ(seen_length, "0");
}

TEST(HttpStream, CallbackExceptionsLeaveUnchanged) {
  struct Stop {};
  HttpsServer server;
  server.serve("/file", pattern(50000));
  EXPECT_THROW(http_stream(
                   server.url("/file"), kPatient,
                   [](long, const std::optional<std::string>&) { throw Stop{}; },
                   [](const char*, std::size_t) {}),
               Stop);
  EXPECT_THROW(http_stream(
                   server.url("/file"), kPatient, [](long, const std::optional<std::string>&) {},
                   [](const char*, std::size_t) { throw Stop{}; }),
               Stop);
}

TEST(HttpStream, ABodyCutShortIsReportedNotRaised) {
  HttpsServer server;
  server.serve_cut_short("/short", pattern(600), 1000);
  std::string received;
  const auto result = http_stream(
      server.url("/short"), kPatient, [](long, const std::optional<std::string>&) {},
      [&](const char* data, std::size_t size) { received.append(data, size); });
  EXPECT_TRUE(result.cut_short);
  EXPECT_EQ(received, pattern(600));

  // A document is useless when cut short.
  const Outcome whole = outcome_of([&] { http_get(server.url("/short"), kPatient); });
  EXPECT_EQ(whole.kind, "NetworkConnectionError") << whole.text;
}

TEST(HttpStream, TheReadTimeOutBoundsEachWaitNotTheWholeTransfer) {
  HttpsServer server;
  // Eight pieces 100 ms apart: 800 ms in all, twice the read time-out.
  constexpr HttpTimeouts kTimeouts{30s, 400ms};
  server.handle("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(8, "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(100ms);
                               return sink.write(offset % 2 ? "b" : "a", 1);
                             });
  });
  std::string received;
  const auto started = std::chrono::steady_clock::now();
  const auto result = http_stream(
      server.url("/slow"), kTimeouts, [](long, const std::optional<std::string>&) {},
      [&](const char* data, std::size_t size) { received.append(data, size); });
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(received, "abababab");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * kTimeouts.read);
}

TEST(HttpClientFailures, EachFaultBecomesItsKind) {
  HttpsServer server;
  HttpsServer untrusted(HttpsServer::Certificate::kUntrusted);
  SilentListener silent;
  server.serve("/doc", "{}");
  untrusted.serve("/doc", "{}");
  server.serve_redirect("/to-http", "http://127.0.0.1:" + std::to_string(server.port()) + "/doc");
  server.serve_stall_before_headers("/no-answer");
  server.serve_stall_in_body("/stalls", pattern(5000), 10000);
  server.serve_content_length("/bad-length", "{}", "abc");

  const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/doc";
  const std::string silent_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/doc";
  const struct {
    std::string url;
    HttpTimeouts timeouts;
    std::string kind;
    std::string text;  // the whole text, or its beginning when it ends in "..."
  } cases[] = {
      {http_url, kPatient, "Error",
       "Refused to fetch " + http_url + ": only https URLs are allowed"},
      {"ftp://127.0.0.1/doc", kPatient, "Error",
       "Refused to fetch ftp://127.0.0.1/doc: only https URLs are allowed"},
      {server.url("/to-http"), kPatient, "Error",
       "Refused to follow a redirect from " + server.url("/to-http") +
           " to a location that is not https"},
      {untrusted.url("/doc"), kPatient, "NetworkConnectionError",
       "Connection error reaching " + untrusted.url("/doc") + ": ..."},
      {"https://127.0.0.1:9/doc", kPatient, "NetworkConnectionError",
       "Connection error reaching https://127.0.0.1:9/doc: ..."},
      {silent_url, HttpTimeouts{300ms, 5s}, "NetworkTimeoutError",
       "Connection to " + silent_url + " timed out..."},
      {server.url("/no-answer"), kQuickRead, "NetworkTimeoutError",
       "Read timed out after 0.3 s waiting for an answer from " + server.url("/no-answer")},
      {server.url("/stalls"), kQuickRead, "NetworkConnectionError",
       "Read timed out after 0.3 s without new data while receiving " + server.url("/stalls")},
      {server.url("/bad-length"), kPatient, "InvalidValueError",
       "The Content-Length header of the answer from " + server.url("/bad-length") +
           " is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Outcome got = outcome_of([&] { http_get(c.url, c.timeouts); });
    EXPECT_EQ(got.kind, c.kind) << got.text;
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(got.text.starts_with(c.text.substr(0, c.text.size() - 3))) << got.text;
    } else {
      EXPECT_EQ(got.text, c.text);
    }
    const Outcome streamed = outcome_of([&] {
      http_stream(
          c.url, c.timeouts, [](long, const std::optional<std::string>&) {},
          [](const char*, std::size_t) {});
    });
    EXPECT_EQ(streamed.kind, c.kind) << streamed.text;
  }
  // Neither refused URL reached the server, nor did the redirect's target.
  EXPECT_EQ(server.requests("/doc"), 0);
  EXPECT_EQ(server.requests("/to-http"), 2);
}

TEST(HttpClientTrust, TheTestAuthorityIsTrustedOnlyThroughSslCertFile) {
  HttpsServer server;
  server.serve("/doc", "{}");
  EXPECT_EQ(http_get(server.url("/doc"), kPatient).status, 200);
  ::unsetenv("SSL_CERT_FILE");
  const Outcome got = outcome_of([&] { http_get(server.url("/doc"), kPatient); });
  ::setenv("SSL_CERT_FILE", HttpsServer::ca_file().c_str(), 1);
  EXPECT_EQ(got.kind, "NetworkConnectionError") << got.text;
}

}  // namespace
}  // namespace vornelle
