// The HTTP service: route table, request dispatch, health check, banner.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/api.h"
#include "core/settings.h"

namespace httplib {
class Server;
}

namespace vornelle {

inline constexpr const char* BIND_ADDRESS = "127.0.0.1";
inline constexpr int SERVER_PORT = 5001;

using RouteHandler = std::function<ApiResponse(const ApiRequest&)>;

struct Route {
  std::string method;   // "GET", "POST", "PUT" or "DELETE"
  std::string pattern;  // regular expression over the whole decoded path
  std::string name;     // the handler's name
  RouteHandler handler;
};

// One backend instance: the routes, the error answers and an HTTP listener on
// the loopback address. Every call runs on a thread of its own, with this
// server's settings installed for that thread.
class Server {
 public:
  explicit Server(Settings settings);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The routes in matching order; literal routes stand before the
  // parameterised ones they overlap.
  const std::vector<Route>& routes() const { return routes_; }

  // Binds 127.0.0.1:`port`. On failure returns false and stores the reason
  // in `error` (e.g. "[Errno 98] Address already in use").
  bool bind(int port, std::string* error);
  // Binds 127.0.0.1 on a free port and returns it (-1 on failure).
  int bind_ephemeral();
  int port() const { return port_; }

  // Serves until stop(). Must follow a successful bind.
  void listen();
  // Serves on a background thread until stop() or destruction.
  void start_background();
  void stop();

 private:
  void install_routes();
  void widen_backlog() const;
  ApiResponse health_check() const;

  Settings settings_;
  std::chrono::steady_clock::time_point start_time_;
  std::vector<Route> routes_;
  std::unique_ptr<httplib::Server> http_;
  std::thread background_;
  int port_ = -1;
  int listen_socket_ = -1;  // the listening socket, once bound
};

// True for the Host header values of loopback names: 127.0.0.1, localhost
// (any letter case) and [::1], each with or without a port.
bool is_loopback_host(const std::string& host);

// The seven banner lines printed before serving, in order.
std::vector<std::string> banner_lines();

// The backend's entry point: decides the settings, prints the banner, binds
// 127.0.0.1:5001 and serves. Returns 1 (after the start-failure line) when
// the server cannot start.
int run_server();

}  // namespace vornelle
