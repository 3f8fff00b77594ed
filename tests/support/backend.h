// A backend served in-process on an ephemeral loopback port, with its own
// working directory under a temporary home folder, and a client for it.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "core/json_file.h"
#include "core/settings.h"
#include "support/temp_dir.h"

namespace vornelle::testing {

struct Reply {
  int status = 0;
  Json body;          // parsed body (null when it is not JSON)
  std::string text;   // raw body
  httplib::Headers headers;
};

// One call to a backend on 127.0.0.1:`port` on a fresh connection; throws
// when no answer comes.
Reply send_request(int port, const std::string& method, const std::string& path,
                   const std::string& body = "", const std::string& content_type = "",
                   const httplib::Headers& headers = {});

class Backend {
 public:
  // `catalog_base_url` defaults to an address where nothing listens.
  explicit Backend(std::string catalog_base_url = "https://127.0.0.1:9");
  ~Backend();

  const Settings& settings() const { return settings_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& working_directory() const { return settings_.working_directory; }
  int port() const { return server_->port(); }

  Reply get(const std::string& path);
  Reply del(const std::string& path);
  // Sends `body` with the given content type ("application/json" by default).
  Reply post(const std::string& path, const std::string& body,
             const std::string& content_type = "application/json");
  Reply put(const std::string& path, const std::string& body,
            const std::string& content_type = "application/json");
  Reply post_json(const std::string& path, const Json& body);
  Reply put_json(const std::string& path, const Json& body);
  // Any method with extra headers.
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& content_type, const httplib::Headers& headers = {});

 private:
  TempDir home_;
  Settings settings_;
  std::unique_ptr<Server> server_;
};

}  // namespace vornelle::testing
