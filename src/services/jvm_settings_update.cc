// The JVM settings update of one environment, and its launch.
#include <filesystem>

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "jmeter_handler/jmeter_handler.h"
#include "services/environment_service.h"
#include "services/jvm_config_service.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "services.environment_service";

std::shared_ptr<spdlog::logger> logger() { return log::channel(kChannel); }

bool is_blank(const std::string& text) {
  // An empty string counts as blank as well, since it has no character outside the whitespace set.
  return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

// Applies one member of the request's "jvm" object to jvm.json.
void apply_update_rule(Json& jvm, const std::string& key, const Json& value) {
  // String values are checked first, so "none" or a blank string never reaches the jvm_args array
  // rule.
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // The exact text "none" deletes the key from jvm.json rather than storing the word.
    if (text == "none") {
      jvm.erase(key);
      return;
    }
    if (is_blank(text)) {
      jvm[key] = "";
      return;
    }
  }
  // An array given for jvm_args is stored as one space-joined string, e.g. ["-Xms1g","-Xmx2g"]
  // becomes "-Xms1g -Xmx2g".
  if (key == "jvm_args" && value.is_array()) {
    std::string joined;
    for (const auto& element : value) {
      if (!element.is_string()) {
        throw InvalidValueError("jvm_args elements must be text, got " +
                                std::string(element.type_name()) + " " + element.dump());
      }
      // Every element after the first is preceded by a space, even when the earlier elements were
      // empty strings: ["", "-X"] gives " -X".
      if (!joined.empty() || &element != &value.front()) joined += ' ';
      joined += element.get<std::string>();
    }
    jvm[key] = joined;
    return;
  }
  // Other values, including arrays for heap or gc_algo, are stored unchanged.
  jvm[key] = value;
}

}  // namespace

std::pair<bool, std::string> EnvironmentService::update_jvm_configuration(
    const std::string& env_id, const Json& jvm_update) {
  const auto env_dir = environment_dir(env_id);
  std::error_code ec;
  // A filesystem error from exists() sets ec and reads as not found; the environment lock is taken
  // only after this check.
  if (!env_dir || !fs::exists(*env_dir, ec)) return {false, "Environment not found"};
  auto lock = lock_environment(env_id);
  const fs::path jvm_json = *env_dir / "jvm.json";
  if (!fs::exists(jvm_json, ec)) return {false, "JVM configuration file not found"};
  try {
    {
      auto file_lock = lock_file(jvm_json);
      Json jvm = read_json_file(jvm_json);
      if (!jvm.is_object()) throw InvalidValueError("jvm.json is not a JSON object");
      // Only these three keys are taken from the request; any other member is ignored.
      for (const char* key : {"heap", "gc_algo", "jvm_args"}) {
        if (jvm_update.contains(key)) apply_update_rule(jvm, key, jvm_update[key]);
      }
      // The timestamp is refreshed even when the request matched none of the keys.
      jvm["updated_at"] = now_timestamp();
      write_json_file(jvm_json, jvm);
    }
    try {
      const fs::path bin_dir = JvmConfigService::find_jmeter_bin_directory(*env_dir / "jmeter");
      JvmConfigService::generate_set_env_scripts(jvm_json, bin_dir);
      logger()->info("Regenerated setenv scripts for environment {}", env_id);
    } catch (const MissingFileError&) {
      logger()->error("JMeter bin directory not found, skipping setenv regeneration");
      // The rethrow reaches the handler below, so the result is false although jvm.json has
      // already been rewritten.
      throw;
    }
    logger()->info("JVM configuration updated for environment {}", env_id);
    return {true, "JVM configuration updated successfully"};
  } catch (const std::exception& e) {
    logger()->error("Error updating JVM configuration for environment {}: {}", env_id, e.what());
    return {false, std::string("Failed to update JVM configuration: ") + e.what()};
  }
}

LaunchInfo EnvironmentService::launch_jmeter(const std::string& env_id) {
  // Unlike the update, this does not check that the folder exists on disk.
  if (!environment_dir(env_id)) {
    throw JMeterInstallationNotFound("Environment directory not found: " +
                                     (environments_dir() / env_id).string());
  }
  JMeterHandler handler(env_id);
  const LaunchResult result = handler.launch_jmeter_with_environment();
  LaunchInfo info;
  info.pid = result.pid;
  info.java_home = result.java_home;
  info.jmeter_home = result.jmeter_home;
  info.jvm_args = result.jvm_args;
  info.message = result.message;
  info.environment = env_id;
  info.timestamp = now_timestamp();
  return info;
}

}  // namespace vornelle
