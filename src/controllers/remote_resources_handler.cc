#include "controllers/remote_resources_handler.h"

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "utils/platform.h"
#include "utils/remote_resources.h"

namespace vornelle {

ApiResponse initialize(const ApiRequest&) {
  try {
    const std::filesystem::path directory = create_initial_folder();
    Json body = Json::object();
    body["status"] = "success";
    body["message"] = "Successfully initialized";
    body["working_directory"] = directory.string();
    body["timestamp"] = now_timestamp();
    return json_response(200, std::move(body));
  } catch (...) {
    const std::string message = "Initialization failed: " + error_text(std::current_exception());
    log::root()->error(message);
    Json body = Json::object();
    body["status"] = "error";
    body["message"] = message;
    body["timestamp"] = now_timestamp();
    return json_response(500, std::move(body));
  }
}

ApiResponse get_remote_resources(const ApiRequest&) {
  try {
    return json_response(200, filter_jdk_resources_by_system(refresh_remote_resources()));
  } catch (...) {
    const std::string text = error_text(std::current_exception());
    log::root()->error("Error getting remote resources: {}", text);
    return error_response(500, "Failed to fetch remote resources", text);
  }
}

}  // namespace vornelle
