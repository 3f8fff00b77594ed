// A local HTTPS server for tests, on an ephemeral loopback port, with a
// certificate authority made by the test process itself.
//
//   HttpsServer catalog;                       // trusted; sets SSL_CERT_FILE
//   catalog.serve_json("/resources/remote_resources.json", document);
//   catalog.serve_file("/jdk.tar.gz", archive_on_disk);
//   Backend backend(catalog.base_url());
//   ...
//   EXPECT_EQ(catalog.requests("/jdk.tar.gz"), 0);
//
// Each path answers what was last registered for it; any other path answers
// 404. Bodies are sent as registered: never compressed on the way, so the
// Content-Length is the registered size unless a misbehaviour says otherwise.
// Every request is counted per path, whatever it was answered.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json_file.h"

namespace vornelle::testing {

class HttpsServer {
 public:
  enum class Certificate {
    // For 127.0.0.1 and localhost, signed by the test certificate authority.
    kTrusted,
    // Self-signed: every client that verifies certificates refuses it.
    kUntrusted,
  };

  // Starts serving. A trusted server points SSL_CERT_FILE at the test
  // authority's PEM file (once per process, before any request), which the
  // backend's HTTP client honours.
  explicit HttpsServer(Certificate certificate = Certificate::kTrusted);
  // Ends the stalls, then stops serving.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // The PEM file holding the test certificate authority.
  static const std::filesystem::path& ca_file();

  int port() const { return port_; }
  // "https://127.0.0.1:{port}", without a trailing "/".
  std::string base_url() const;
  // base_url() followed by `path` (which starts with "/").
  std::string url(const std::string& path) const;

  // A body with the given status and type, with its exact Content-Length.
  void serve(const std::string& path, std::string body,
             std::string content_type = "application/octet-stream", int status = 200);
  // The document's text (2-space indented), application/json, 200.
  void serve_json(const std::string& path, const Json& document);
  // The exact text given (e.g. "null" or broken JSON), application/json, 200.
  void serve_json_text(const std::string& path, std::string text);
  // A status with a short text body.
  void serve_status(const std::string& path, int status);
  // A file streamed from disk piece by piece (fit for archives of hundreds of
  // megabytes), with its size as Content-Length. The file is opened per
  // request, so it may change between requests.
  void serve_file(const std::string& path, std::filesystem::path file);
  // A body without Content-Length, delimited by closing the connection.
  void serve_without_length(const std::string& path, std::string body);

  // Misbehaviours.
  // Announces `announced` bytes, sends `sent` and closes the connection.
  void serve_cut_short(const std::string& path, std::string sent, std::size_t announced);
  // `decoded` gzip-compressed with "Content-Encoding: gzip" and the
  // compressed size as Content-Length, so the decoded size differs from it.
  void serve_gzip(const std::string& path, const std::string& decoded);
  // A Content-Length header with any text, then the body (close-delimited).
  void serve_content_length(const std::string& path, std::string body, std::string content_length);
  // A redirect to `location` (an absolute URL; http ones included).
  void serve_redirect(const std::string& path, std::string location, int status = 302);
  // Never answers: the request waits until release_stalls() or destruction.
  void serve_stall_before_headers(const std::string& path);
  // Sends the headers (Content-Length `announced`) and `sent`, then waits as
  // above without sending more.
  void serve_stall_in_body(const std::string& path, std::string sent, std::size_t announced);
  // Any behaviour at all.
  void handle(const std::string& path, httplib::Server::Handler handler);

  // How many requests reached `path` so far.
  int requests(const std::string& path) const;
  // Lets every waiting stall end (it then closes its connection); stalls no
  // longer wait from then on.
  void release_stalls();

 private:
  // Blocks the calling server thread until release_stalls().
  void wait_for_release();

  std::unique_ptr<httplib::SSLServer> server_;
  std::thread listener_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::map<std::string, httplib::Server::Handler> handlers_;
  std::map<std::string, int> requests_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

// `data` compressed as one gzip member.
std::string gzip_compress(const std::string& data);

}  // namespace vornelle::testing
