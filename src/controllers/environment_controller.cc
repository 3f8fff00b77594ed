#include "controllers/environment_controller.h"

#include <cctype>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "services/environment_service.h"

namespace vornelle {
namespace {

constexpr const char* kChannel = "controllers.environment_controller";

std::shared_ptr<spdlog::logger> logger() { return log::channel(kChannel); }

ApiResponse environment_not_found(const std::string& env_id) {
  return error_response(404, "Environment not found",
                        "Environment with id " + env_id + " does not exist");
}

// Reading a key of a body that is not an object fails like any other
// malformed call: it reaches the catch-all.
void require_object_body(const Json& body) {
  if (!body.is_object()) {
    throw Error("Request body must be a JSON object, got " + std::string(body.type_name()));
  }
}

// A creation parameter: the body's value unless it is missing or empty, else
// the query parameter; nothing when both are absent or empty.
std::optional<std::string> creation_parameter(const ApiRequest& request, const Json& body,
                                              const char* body_key, const char* query_key) {
  const auto it = body.find(body_key);
  if (it != body.end() && !is_empty_value(*it)) {
    if (!it->is_string()) {
      throw InvalidValueError(std::string("Field '") + body_key + "' must be text, got " +
                              it->type_name() + " " + it->dump());
    }
    return it->get<std::string>();
  }
  auto value = request.query_param(query_key);
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

ApiResponse EnvironmentController::create_environment(const ApiRequest& request) {
  const Json body = request.json_body();
  require_object_body(body);
  std::string env_name_for_log;
  try {
    const auto jdk_id = creation_parameter(request, body, "jdk_id", "jdk");
    const auto jmeter_id = creation_parameter(request, body, "jmeter_id", "jmeter");
    const auto env_name = creation_parameter(request, body, "env_name", "env_name");
    if (!jdk_id || !jmeter_id || !env_name) {
      return error_response(400, "Missing required parameters",
                            "jdk_id, jmeter_id, and env_name parameters are required");
    }
    env_name_for_log = *env_name;
    Json description = "";
    if (body.contains("description")) {
      description = body["description"];
      if (!is_empty_value(description) && !description.is_string()) {
        throw InvalidValueError("Field 'description' must be text, got " +
                                std::string(description.type_name()) + " " + description.dump());
      }
    } else if (const auto query = request.query_param("description")) {
      description = *query;
    }
    Json environment =
        EnvironmentService::create_environment(*env_name, description, *jdk_id, *jmeter_id);
    const std::string env_id = environment["env_id"];
    const auto env_dir = *EnvironmentService::environment_dir(env_id);
    Json answer = Json::object();
    answer["result"] = "Success";
    answer["message"] = "Environment " + *env_name + " created successfully with structured folders";
    answer["environment"] = std::move(environment);
    answer["structure"] =
        EnvironmentService::build_environment_structure_info(env_dir, env_dir / "config.json");
    return json_response(200, std::move(answer));
  } catch (const InvalidValueError& e) {
    return error_response(400, "Environment creation failed", e.message());
  } catch (const std::exception& e) {
    logger()->error("Error creating environment {}: {}", env_name_for_log, e.what());
    return error_response(500, "Environment creation failed", e.what());
  }
}

ApiResponse EnvironmentController::list_environments(const ApiRequest&) {
  try {
    std::string body = "{\"environments\":";
    EnvironmentService::list_environments(body);
    body += '}';
    ApiResponse answer;
    answer.body_text = std::move(body);
    return answer;
  } catch (const std::exception& e) {
    logger()->error("Error listing environments: {}", e.what());
    return error_response(500, "Failed to list environments", e.what());
  }
}

ApiResponse EnvironmentController::get_environment(const ApiRequest& request) {
  const std::string& env_id = request.env_id;
  try {
    const auto info = EnvironmentService::get_environment_info(env_id);
    if (!info) return environment_not_found(env_id);
    const auto env_dir = *EnvironmentService::environment_dir(env_id);
    Json answer = Json::object();
    answer["environment"] = info->environment;
    answer["jvm"] = info->jvm;
    answer["structure"] =
        EnvironmentService::build_environment_structure_info(env_dir, env_dir / "config.json");
    return json_response(200, std::move(answer));
  } catch (const std::exception& e) {
    logger()->error("Error getting environment {}: {}", env_id, e.what());
    return error_response(500, "Failed to get environment", e.what());
  }
}

ApiResponse EnvironmentController::delete_environment(const ApiRequest& request) {
  const std::string& env_id = request.env_id;
  try {
    if (!EnvironmentService::delete_environment(env_id)) return environment_not_found(env_id);
    Json answer = Json::object();
    answer["result"] = "Success";
    answer["message"] = "Environment deleted successfully";
    return json_response(200, std::move(answer));
  } catch (const std::exception& e) {
    logger()->error("Error deleting environment {}: {}", env_id, e.what());
    return error_response(500, "Environment deletion failed", e.what());
  }
}

ApiResponse EnvironmentController::update_environment(const ApiRequest& request) {
  const Json body = request.json_body();
  const std::string& env_id = request.env_id;
  try {
    const EnvironmentUpdateResult result = EnvironmentService::update_environment(env_id, body);
    Json answer = Json::object();
    answer["result"] = "Success";
    if (result.folder_renamed) {
      answer["message"] =
          "Environment renamed from " + result.old_env_id + " to " + result.new_env_id;
      answer["environment"] = result.config;
      answer["env_id"] = result.new_env_id;
      answer["old_env_id"] = result.old_env_id;
    } else {
      answer["message"] = "Environment updated successfully";
      answer["environment"] = result.config;
    }
    return json_response(200, std::move(answer));
  } catch (const InvalidValueError& e) {
    return error_response(500, "Environment update failed", e.message());
  } catch (const std::exception& e) {
    logger()->error("Error updating environment {}: {}", env_id, e.what());
    return error_response(500, "Environment update failed", e.what());
  }
}

namespace {

bool contains_not_found(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("not found") != std::string::npos;
}

ApiResponse invalid_request_structure() {
  return error_response(400, "Invalid request structure", "Request must contain a \"jvm\" object");
}

}  // namespace

ApiResponse EnvironmentController::update_jvm_configuration(const ApiRequest& request) {
  const Json body = request.json_body();
  const std::string& env_id = request.env_id;
  // Bodies and "jvm" members that are not objects are refused before anything
  // is looked at.
  if (!body.is_object() || !body.contains("jvm")) return invalid_request_structure();
  const Json& jvm = body["jvm"];
  if (!jvm.is_object()) return invalid_request_structure();
  if (!jvm.contains("heap") && !jvm.contains("gc_algo") && !jvm.contains("jvm_args")) {
    return error_response(400, "No JVM configuration provided",
                          "At least one of heap, gc_algo, or jvm_args must be provided");
  }
  for (const auto& [key, value] : jvm.items()) {
    if (key != "heap" && key != "gc_algo" && key != "jvm_args") {
      return error_response(400, "Invalid JVM configuration key",
                            "Invalid key \"" + key + "\". Valid keys are: heap, gc_algo, jvm_args");
    }
  }
  try {
    const auto [success, message] = EnvironmentService::update_jvm_configuration(env_id, jvm);
    if (success) {
      Json answer = Json::object();
      answer["result"] = "Success";
      answer["message"] = message;
      answer["environment"] = env_id;
      answer["updated_config"] = jvm;
      answer["timestamp"] = now_timestamp();
      return json_response(200, std::move(answer));
    }
    if (contains_not_found(message)) return error_response(404, "Environment not found", message);
    return error_response(500, "JVM configuration update failed", message);
  } catch (const std::exception& e) {
    logger()->error("Error updating JVM configuration for environment {}: {}", env_id, e.what());
    return error_response(500, "JVM configuration update failed", e.what());
  }
}

ApiResponse EnvironmentController::launch_jmeter(const ApiRequest& request) {
  const std::string& env_id = request.env_id;
  try {
    const LaunchInfo info = EnvironmentService::launch_jmeter(env_id);
    Json launch = Json::object();
    launch["pid"] = info.pid;
    launch["java_home"] = info.java_home;
    launch["jmeter_home"] = info.jmeter_home;
    launch["jvm_args"] = info.jvm_args;
    launch["message"] = info.message;
    launch["environment"] = info.environment;
    launch["timestamp"] = info.timestamp;
    Json answer = Json::object();
    answer["result"] = "Success";
    answer["launch_info"] = std::move(launch);
    return json_response(200, std::move(answer));
  } catch (const std::exception& e) {
    logger()->error("Error launching JMeter for environment {}: {}", env_id, e.what());
    return error_response(404, "Environment not found", e.what());
  }
}

}  // namespace vornelle
