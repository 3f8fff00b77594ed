#include "support/backend_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/settings.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace vornelle::testing {
namespace fs = std::filesystem;
namespace {

// True when something accepts connections on 127.0.0.1:{port}.
bool port_answers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The last `lines` lines of a text.
std::string tail(const std::string& text, std::size_t lines) {
  std::size_t position = text.size();
  for (std::size_t i = 0; i <= lines && position > 0; ++i) {
    position = text.rfind('\n', position - 1);
    if (position == std::string::npos) return text;
  }
  return text.substr(position + 1);
}

}  // namespace

BackendProcess::BackendProcess(BackendProcessOptions options) : options_(std::move(options)) {
  start();
}

BackendProcess::~BackendProcess() {
  if (running()) kill();
}

fs::path BackendProcess::working_directory() const {
  return working_directory_for_home(options_.home, false);
}

fs::path BackendProcess::output_file(const char* stream) const {
  return options_.output_dir / (std::string(stream) + "-" + std::to_string(starts_) + ".txt");
}

std::string BackendProcess::standard_output() const { return read_file(output_file("stdout")); }
std::string BackendProcess::standard_error() const { return read_file(output_file("stderr")); }

void BackendProcess::start() {
  if (running()) throw std::runtime_error("the backend already runs");
  if (port_answers(SERVER_PORT)) {
    throw std::runtime_error("something already serves 127.0.0.1:" + std::to_string(SERVER_PORT) +
                             "; stop it before running this test");
  }
  ++starts_;
  fs::create_directories(options_.output_dir);

  std::vector<std::string> variables = {
      "HOME=" + options_.home.string(),
      CATALOG_URL_VARIABLE + ("=" + options_.catalog_base_url),
      "SSL_CERT_FILE=" + HttpsServer::ca_file().string(),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  // A sanitizer build of the backend reports the way this test process does.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string program = VORNELLE_BACKEND_EXE;
  char* argv[] = {program.data(), nullptr};

  const std::string out = output_file("stdout").string();
  const std::string err = output_file("stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the backend ended before serving (status " +
                               std::to_string(status) + ")\nstdout:\n" + standard_output() +
                               "\nstderr:\n" + tail(standard_error(), 40));
    }
    httplib::Client client("127.0.0.1", SERVER_PORT);
    client.set_connection_timeout(0, 200000);
    if (auto result = client.Get("/health"); result && result->status == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill();
  throw std::runtime_error("the backend did not answer GET /health within 30 s\nstderr:\n" +
                           tail(standard_error(), 40));
}

void BackendProcess::kill() {
  if (!running()) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    ADD_FAILURE() << "the backend ended by itself (status " << status << ")\nstderr:\n"
                  << tail(standard_error(), 60);
  } else {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

Reply BackendProcess::send(const std::string& method, const std::string& path,
                           const std::string& body, const std::string& content_type,
                           const httplib::Headers& headers) {
  return send_request(SERVER_PORT, method, path, body, content_type, headers);
}

}  // namespace vornelle::testing
