// The built backend executable started as a user starts it: a process of its
// own with an explicit environment (a temporary HOME, the catalog URL, the
// test certificate authority), its output captured to files, serving on its
// fixed address 127.0.0.1:5001.
//
//   BackendProcess backend({home.path(), catalog.base_url(), tmp.path()});
//   Reply reply = backend.get("/health");
//   backend.kill();   // SIGKILL, as a crash would
//   backend.start();  // again, on the same home folder
//
// Only one backend can serve port 5001 on a machine: every test that starts
// one holds the ctest resource lock "port_5001" (tests/CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/json_file.h"
#include "support/backend.h"

namespace vornelle::testing {

struct BackendProcessOptions {
  std::filesystem::path home;        // HOME of the backend
  std::string catalog_base_url;      // VORNELLE_CATALOG_URL
  std::filesystem::path output_dir;  // receives stdout-{n}.txt and stderr-{n}.txt
};

class BackendProcess {
 public:
  // Starts the backend (see start()).
  explicit BackendProcess(BackendProcessOptions options);
  // Kills the backend when it still runs.
  ~BackendProcess();
  BackendProcess(const BackendProcess&) = delete;
  BackendProcess& operator=(const BackendProcess&) = delete;

  // Starts the executable with only HOME, VORNELLE_CATALOG_URL, SSL_CERT_FILE
  // (the test authority of HttpsServer), PATH and the sanitizer options of
  // this process in its environment, and waits until GET /health answers.
  // Throws std::runtime_error, with the backend's output, when something else
  // already serves port 5001, when the backend ends early, or when it does
  // not answer within 30 seconds.
  void start();
  // Ends the backend with SIGKILL and reaps it. Records a test failure (with
  // its output) when the backend had already ended by itself. Does nothing
  // when it is not running.
  void kill();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::filesystem::path working_directory() const;
  // The output of the latest start.
  std::string standard_output() const;
  std::string standard_error() const;

  // One request on a connection of its own. Throws std::runtime_error when
  // no answer arrives (for example when the backend was killed meanwhile).
  Reply send(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& content_type = "", const httplib::Headers& headers = {});
  Reply get(const std::string& path) { return send("GET", path); }
  Reply del(const std::string& path) { return send("DELETE", path); }
  Reply post_json(const std::string& path, const Json& body) {
    return send("POST", path, body.dump(), "application/json");
  }
  Reply put_json(const std::string& path, const Json& body) {
    return send("PUT", path, body.dump(), "application/json");
  }

 private:
  std::filesystem::path output_file(const char* stream) const;

  BackendProcessOptions options_;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace vornelle::testing
