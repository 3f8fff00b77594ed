#include "support/backend.h"

#include <stdexcept>

namespace vornelle::testing {

Backend::Backend(std::string catalog_base_url) {
  settings_.working_directory = working_directory_for_home(home_.path(), false);
  settings_.catalog_base_url = std::move(catalog_base_url);
  server_ = std::make_unique<Server>(settings_);
  if (server_->bind_ephemeral() <= 0) throw std::runtime_error("cannot bind a loopback port");
  server_->start_background();
}

Backend::~Backend() { server_->stop(); }

Reply Backend::send(const std::string& method, const std::string& path, const std::string& body,
                    const std::string& content_type, const httplib::Headers& headers) {
  return send_request(port(), method, path, body, content_type, headers);
}

Reply send_request(int port, const std::string& method, const std::string& path,
                   const std::string& body, const std::string& content_type,
                   const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(600, 0);
  auto call = [&]() -> httplib::Result {
    if (method == "GET") return client.Get(path, headers);
    if (method == "DELETE") return client.Delete(path, headers, body, content_type);
    if (method == "POST") return client.Post(path, headers, body, content_type);
    if (method == "PUT") return client.Put(path, headers, body, content_type);
    if (method == "PATCH") return client.Patch(path, headers, body, content_type);
    if (method == "OPTIONS") return client.Options(path, headers);
    throw std::invalid_argument("unsupported method " + method);
  };
  httplib::Result result = call();
  if (!result) {
    throw std::runtime_error(method + " " + path +
                             " failed: " + httplib::to_string(result.error()));
  }
  Reply reply;
  reply.status = result->status;
  reply.text = result->body;
  reply.headers = result->headers;
  reply.body = Json::parse(reply.text, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

Reply Backend::get(const std::string& path) { return send("GET", path, "", ""); }
Reply Backend::del(const std::string& path) { return send("DELETE", path, "", ""); }
Reply Backend::post(const std::string& path, const std::string& body,
                    const std::string& content_type) {
  return send("POST", path, body, content_type);
}
Reply Backend::put(const std::string& path, const std::string& body,
                   const std::string& content_type) {
  return send("PUT", path, body, content_type);
}
Reply Backend::post_json(const std::string& path, const Json& body) {
  return post(path, body.dump());
}
Reply Backend::put_json(const std::string& path, const Json& body) {
  return put(path, body.dump());
}

}  // namespace vornelle::testing
