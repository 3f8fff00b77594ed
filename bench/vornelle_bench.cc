// vornelle-bench: the backend's own download, validity-test and extraction
// code as commands, so that public timing tools (hyperfine, /usr/bin/time)
// can measure them beside curl, bsdtar, unzip and the rest; plus the local
// HTTPS server and the start-up probe the benchmark script needs.
//
//   vornelle-bench download URL DEST
//   vornelle-bench validate ARCHIVE            exit 0 when valid, 1 when not
//   vornelle-bench extract ARCHIVE DEST
//   vornelle-bench download-extract URL DEST_DIR
//   vornelle-bench serve DIR                   until SIGINT or SIGTERM
//   vornelle-bench startup BACKEND_EXE
//
// Downloads trust the CA bundle named by SSL_CERT_FILE, as the backend does.
// Log records stay off standard error unless VORNELLE_BENCH_LOG is set.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/exceptions.h"
#include "core/logging.h"
#include "support/https_server.h"
#include "utils/archive.h"
#include "utils/download.h"

extern char** environ;

namespace vornelle::bench {
namespace fs = std::filesystem;
namespace {

int usage() {
  std::cerr << "usage: vornelle-bench download URL DEST\n"
               "       vornelle-bench validate ARCHIVE\n"
               "       vornelle-bench extract ARCHIVE DEST\n"
               "       vornelle-bench download-extract URL DEST_DIR\n"
               "       vornelle-bench serve DIR\n"
               "       vornelle-bench startup BACKEND_EXE\n";
  return 2;
}

// Download then extraction, as a JDK is provisioned: the archive lands in
// DEST_DIR and is unpacked into DEST_DIR/extracted.
int download_extract(const std::string& url, const fs::path& dest_dir) {
  fs::create_directories(dest_dir);
  const std::string name = url.substr(url.rfind('/') + 1);
  const fs::path archive = dest_dir / (name.empty() ? "archive" : name);
  download_file(url, archive);
  extract_zip_file(archive, dest_dir / "extracted");
  return 0;
}

// Serves every regular file below `dir` at "/{relative path}" until SIGINT or
// SIGTERM. Files are opened per request, so they may be rewritten while
// serving (the catalog is written once the port is known). Prints "port N"
// and "ca PATH" once ready.
int serve(const fs::path& dir) {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::HttpsServer server;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    server.serve_file("/" + fs::relative(entry.path(), dir).generic_string(), entry.path());
    ++files;
  }
  std::cout << "port " << server.port() << "\nca " << testing::HttpsServer::ca_file().string()
            << "\nfiles " << files << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}

// A "Name:   N kB" field of /proc/{pid}/status, in kB (-1 when absent).
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool health_answers(httplib::Client& client) {
  const auto result = client.Get("/health");
  return result && result->status == 200;
}

// Starts the backend and polls GET /health on its fixed port until it
// answers 200. Prints "startup_ms X" (from before the spawn to the first
// answer), "idle_rss_kb N" (VmRSS a moment after that answer) and
// "idle_rss_anon_kb N" (its anonymous part), then stops the backend with
// SIGTERM.
int startup(const std::string& backend) {
  httplib::Client client(BIND_ADDRESS, SERVER_PORT);
  client.set_connection_timeout(std::chrono::milliseconds(200));
  if (health_answers(client)) {
    std::cerr << "something already answers on port " << SERVER_PORT << "\n";
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(backend.c_str()), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawn_error = posix_spawn(&pid, backend.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    std::cerr << "cannot start " << backend << ": " << std::strerror(spawn_error) << "\n";
    return 1;
  }
  bool up = false;
  while (!up) {
    up = health_answers(client);
    if (up) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      std::cerr << "the backend exited before answering\n";
      return 1;
    }
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  // Lets the connection's thread finish before the memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss = status_kb(pid, "VmRSS");
  const long anon = status_kb(pid, "RssAnon");
  ::kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  if (!up) {
    std::cerr << "no answer from /health within 10 s\n";
    return 1;
  }
  std::printf("startup_ms %.2f\nidle_rss_kb %ld\nidle_rss_anon_kb %ld\n", elapsed.count(), rss,
              anon);
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  if (command == "download" && args.size() == 3) {
    download_file(args[1], args[2]);
    return 0;
  }
  if (command == "validate" && args.size() == 2) return is_valid_archive(args[1]) ? 0 : 1;
  if (command == "extract" && args.size() == 3) {
    extract_zip_file(args[1], args[2]);
    return 0;
  }
  if (command == "download-extract" && args.size() == 3) return download_extract(args[1], args[2]);
  if (command == "serve" && args.size() == 2) return serve(args[1]);
  if (command == "startup" && args.size() == 2) return startup(args[1]);
  return usage();
}

}  // namespace
}  // namespace vornelle::bench

int main(int argc, char** argv) {
  if (std::getenv("VORNELLE_BENCH_LOG") == nullptr) vornelle::log::set_stderr_enabled(false);
  try {
    return vornelle::bench::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (...) {
    std::cerr << "vornelle-bench: " << vornelle::error_text(std::current_exception()) << "\n";
    return 1;
  }
}
