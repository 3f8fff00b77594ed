#include "controllers/jvm_config_handler.h"

#include <optional>
#include <string>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "utils/jvm_defaults.h"
#include "utils/working_directory.h"

namespace vornelle {

ApiResponse get_default_jvm_config(const ApiRequest& request) {
  try {
    std::optional<int> java_version;
    const std::optional<std::string> jdk_id = request.query_param("jdk_id");
    if (jdk_id && !jdk_id->empty()) {
      java_version = get_java_version_from_jdk_info(get_jdk_info_from_resources(*jdk_id));
    }
    const JvmConfig config = calculate_jvm_config(java_version);
    Json body = Json::object();
    body["result"] = "Success";
    body["jvm"] = jvm_config_to_json(config);
    body["java_version"] = java_version ? Json(*java_version) : Json(nullptr);
    body["timestamp"] = now_timestamp();
    return json_response(200, std::move(body));
  } catch (...) {
    const std::string text = error_text(std::current_exception());
    log::root()->error("Error getting default JVM configuration: {}", text);
    return error_response(500, "Failed to get default JVM configuration", text);
  }
}

}  // namespace vornelle
