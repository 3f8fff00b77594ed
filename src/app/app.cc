#include "app/app.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <regex>

#include "controllers/environment_controller.h"
#include "controllers/jvm_config_handler.h"
#include "controllers/local_resources_handler.h"
#include "controllers/remote_resources_handler.h"
#include "core/exceptions.h"
#include "core/timestamp.h"
#include "middleware/exception_handler.h"

namespace vornelle {
namespace {

constexpr const char* kEnvIdSegment = "([^/]+)";
// Calls one kept-alive connection may carry before the server closes it.
constexpr size_t kKeepAliveMaxCount = 1000;

// A thread per connection, each running with the server's settings. shutdown()
// waits for the running connections to end.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(Settings settings) : settings_(std::move(settings)) {}

  void enqueue(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    std::thread([this, task = std::move(task)] {
      {
        ScopedSettings scoped(settings_);
        task();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      idle_.notify_all();
    }).detach();
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  Settings settings_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

ApiRequest to_api_request(const httplib::Request& req) {
  ApiRequest api;
  api.method = req.method;
  api.path = req.path;
  if (req.matches.size() > 1) api.env_id = req.matches[1].str();
  for (const auto& [name, value] : req.params) api.query.emplace(name, value);
  api.content_type = req.get_header_value("Content-Type");
  api.body = req.body;
  return api;
}

void write_response(httplib::Response& res, ApiResponse answer) {
  res.status = answer.status;
  if (answer.body_text) {
    // Moved, not copied: a listing's text can be large.
    res.body = std::move(*answer.body_text);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json");
  } else {
    res.set_content(dump_json_compact(answer.body), "application/json");
  }
}

// The catch-all's answer, or the last-resort answer should it fail itself.
void answer_error(httplib::Response& res, const std::exception_ptr& error) {
  try {
    write_response(res, handle_all_exceptions(error));
  } catch (...) {
    write_response(res, internal_error());
  }
}

std::string system_name() {
  utsname info{};
  if (::uname(&info) != 0) return "Unknown";
  return info.sysname;
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return false;
    }
    return name.substr(0, close + 1) == "[::1]";
  }
  if (const auto colon = name.find(':'); colon != std::string::npos) {
    if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    name.resize(colon);
  }
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name == "127.0.0.1" || name == "localhost";
}

Server::Server(Settings settings)
    : settings_(std::move(settings)),
      start_time_(std::chrono::steady_clock::now()),
      http_(std::make_unique<httplib::Server>()) {
  install_routes();
}

Server::~Server() { stop(); }

ApiResponse Server::health_check() const {
  const auto uptime = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start_time_);
  Json body = Json::object();
  body["status"] = "healthy";
  body["message"] = "Vornelle Environment Manager backend is running";
  body["timestamp"] = now_timestamp();
  body["uptime_seconds"] = static_cast<double>(uptime.count()) / 1e6;
  return ApiResponse{200, std::move(body)};
}

void Server::install_routes() {
  const std::string env = std::string("/local/environments/") + kEnvIdSegment;
  routes_ = {
      {"GET", "/health", "health_check", [this](const ApiRequest&) { return health_check(); }},
      {"GET", "/initialize", "initialize", initialize},
      {"GET", "/local/resources", "get_local_resources", get_local_resources},
      {"GET", "/remote/resources", "get_remote_resources", get_remote_resources},
      // The literal route stands before the <env_id> routes it overlaps.
      {"GET", "/local/environments/default-jvm-config", "get_default_jvm_config",
       get_default_jvm_config},
      {"POST", "/local/environments", "create_environment",
       EnvironmentController::create_environment},
      {"GET", "/local/environments", "list_environments", EnvironmentController::list_environments},
      {"GET", env, "get_environment", EnvironmentController::get_environment},
      {"PUT", env, "update_environment", EnvironmentController::update_environment},
      {"DELETE", env, "delete_environment", EnvironmentController::delete_environment},
      {"POST", env + "/jvm", "update_jvm_configuration",
       EnvironmentController::update_jvm_configuration},
      {"POST", env + "/launch", "launch_jmeter", EnvironmentController::launch_jmeter},
  };

  http_->new_task_queue = [this] { return new ThreadPerConnection(settings_); };
  // The HTTP library's own options add SO_REUSEPORT, with which a second
  // backend binds port 5001 beside the first instead of failing to start, and
  // the kernel splits the calls between the two. SO_REUSEADDR alone still
  // allows a restart while old connections linger.
  http_->set_socket_options([this](int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listen_socket_ = socket;
  });
  http_->set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  // An answer leaves in two writes (headers, then body). With Nagle's
  // algorithm the body waits for the client's delayed ACK of the headers,
  // about 40 ms per request on a kept-alive connection.
  http_->set_tcp_nodelay(true);
  // The library closes a kept-alive connection after 5 calls by default, so a
  // client polling the backend paid a new connection and a new thread for
  // every fifth call.
  http_->set_keep_alive_max_count(kKeepAliveMaxCount);

  // A page that rebinds its own DNS name to 127.0.0.1 reaches us with its own
  // name as Host: only loopback names are served. Preflight calls for a
  // known path are answered before routing.
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Host") && !is_loopback_host(req.get_header_value("Host"))) {
      write_response(res, error_response(403, "Forbidden",
                                         "Host '" + req.get_header_value("Host") +
                                             "' is not allowed: the backend serves only loopback "
                                             "names"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    bool known = false;
    for (const auto& route : routes_) {
      if (std::regex_match(req.path, std::regex(route.pattern))) known = true;
    }
    if (!known) {
      write_response(res, not_found_error());
      return httplib::Server::HandlerResponse::Handled;
    }
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    const std::string requested = req.get_header_value("Access-Control-Request-Headers");
    res.set_header("Access-Control-Allow-Headers", requested.empty() ? "Content-Type" : requested);
    res.set_header("Access-Control-Max-Age", "86400");
    return httplib::Server::HandlerResponse::Handled;
  });

  for (const auto& route : routes_) {
    httplib::Server::Handler handler = [&route](const httplib::Request& req,
                                                httplib::Response& res) {
      write_response(res, route.handler(to_api_request(req)));
    };
    if (route.method == "GET") http_->Get(route.pattern, handler);
    if (route.method == "POST") http_->Post(route.pattern, handler);
    if (route.method == "PUT") http_->Put(route.pattern, handler);
    if (route.method == "DELETE") http_->Delete(route.pattern, handler);
  }

  // Every other method and path: a known path called with an unlisted method
  // is an error for the catch-all, an unknown path the JSON 404.
  httplib::Server::Handler fallback = [this](const httplib::Request& req,
                                             httplib::Response& res) {
    for (const auto& route : routes_) {
      if (std::regex_match(req.path, std::regex(route.pattern))) {
        throw MethodNotAllowed(
            "405 Method Not Allowed: The method is not allowed for the requested URL.");
      }
    }
    write_response(res, not_found_error());
  };
  http_->Get(".*", fallback);
  http_->Post(".*", fallback);
  http_->Put(".*", fallback);
  http_->Delete(".*", fallback);
  http_->Patch(".*", fallback);
  http_->Options(".*", fallback);

  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        answer_error(res, error);
      });
  // Statuses the HTTP layer produced itself (no body yet) go through the
  // catch-all too.
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    if (res.status == 404) {
      write_response(res, not_found_error());
    } else {
      answer_error(res, std::make_exception_ptr(BadRequest(
                            std::to_string(res.status) +
                            " Bad Request: The request could not be handled.")));
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
}

// The HTTP library listens with a backlog of 5 compiled in: a burst of a few
// dozen simultaneous connections overflowed it, and the overflowing ones
// stalled for many seconds of TCP retransmissions or were reset. Listening
// again on the bound socket raises the backlog.
void Server::widen_backlog() const {
  if (listen_socket_ >= 0) ::listen(listen_socket_, SOMAXCONN);
}

bool Server::bind(int port, std::string* error) {
  errno = 0;
  if (http_->bind_to_port(BIND_ADDRESS, port)) {
    port_ = port;
    widen_backlog();
    return true;
  }
  listen_socket_ = -1;
  const int err = errno != 0 ? errno : EADDRINUSE;
  if (error) *error = "[Errno " + std::to_string(err) + "] " + std::strerror(err);
  return false;
}

int Server::bind_ephemeral() {
  port_ = http_->bind_to_any_port(BIND_ADDRESS);
  if (port_ > 0) {
    widen_backlog();
  } else {
    listen_socket_ = -1;
  }
  return port_;
}

void Server::listen() { http_->listen_after_bind(); }

void Server::start_background() {
  background_ = std::thread([this] { listen(); });
  // Wait until the listener accepts calls.
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Server::stop() {
  if (http_) http_->stop();
  if (background_.joinable()) background_.join();
}

std::vector<std::string> banner_lines() {
  const std::string rule(50, '=');
  return {rule,
          "Vornelle Environment Manager - Local Backend",
          rule,
          "Platform: " + system_name(),
          "Runtime: C++20, GCC " __VERSION__,
          "Starting server on http://localhost:" + std::to_string(SERVER_PORT),
          rule};
}

int run_server() {
  const Settings settings = settings_from_environment();
  set_process_settings(settings);
  Server server(settings);
  for (const auto& line : banner_lines()) std::cout << line << '\n';
  std::cout.flush();
  std::string error;
  if (!server.bind(SERVER_PORT, &error)) {
    std::cout << "Failed to start server: " << error << std::endl;
    return 1;
  }
  server.listen();
  return 0;
}

}  // namespace vornelle
