/*
 * Finds one environment's JMeter bin folder and Java executable from its folder under
 * environments_dir and its jvm.json, then starts the launcher script detached and registers the
 * process under the environment id. The constructor fixes the Java folder once, while
 * find_java_executable reads jvm.json again on each call before searching that folder.
 * launch_jmeter_with_environment chains the find methods and lets the four not-found kinds through
 * unchanged, wrapping any other failure.
 */
#include "jmeter_handler/jmeter_handler.h"

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/paths.h"
#include "process_manager/process_manager.h"
#include "utils/file_search.h"
#include "utils/jmeter_distribution.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

// A stored path member of jvm.json: nothing when absent or empty; text
// otherwise. Any other value cannot be used.
std::optional<std::string> stored_path(const Json& document, const char* key) {
  if (!document.is_object()) {
    throw InvalidValueError("jvm.json is not a JSON object");
  }
  const auto it = document.find(key);
  // Values that is_empty_value accepts are treated like a missing key.
  if (it == document.end() || is_empty_value(*it)) return std::nullopt;
  if (!it->is_string()) {
    throw InvalidValueError(std::string("\"") + key + "\" in jvm.json is not text");
  }
  return it->get<std::string>();
}

// Tests the dynamic type of a caught exception, so subclasses of Kind match as well.
template <typename Kind>
bool is_kind(const std::exception& error) {
  return dynamic_cast<const Kind*>(&error) != nullptr;
}

}  // namespace

JMeterHandler::JMeterHandler(std::string env_id, const std::string& logger_name)
    : env_id_(std::move(env_id)),
      logger_(log::channel(logger_name)),
      env_dir_(environments_dir() / env_id_),
      jmeter_dir_(env_dir_ / "jmeter"),
      jvm_json_(env_dir_ / "jvm.json"),
      config_json_(env_dir_ / "config.json") {
  // Without jvm.json the Java folder defaults to the jvm subfolder; with jvm.json but no java_home
  // it stays unset.
  if (!path_exists(jvm_json_)) {
    jvm_dir_ = env_dir_ / "jvm";
    return;
  }
  try {
    const Json jvm = read_json_file(jvm_json_);
    if (const auto java_home = stored_path(jvm, "java_home")) {
      const fs::path resolved = resolve_path_from_working_directory(*java_home);
      // When the stored home holds a bin folder, its parent becomes the Java folder, so the later
      // search still covers the home. Example: java_home jvm/jdk holding bin gives the folder jvm.
      jvm_dir_ = path_exists(resolved / "bin") ? resolved.parent_path() : resolved;
    }
  } catch (const std::exception& e) {
    logger_->warn("Could not load jvm_dir from jvm.json: {}", e.what());
    throw;
  }
}

fs::path JMeterHandler::find_jmeter_installation_dir() const {
  const auto bin = find_jmeter_bin_dir(jmeter_dir_);
  if (!bin) {
    throw JMeterInstallationNotFound("Could not find JMeter bin directory in " +
                                     jmeter_dir_.string());
  }
  return *bin;
}

fs::path JMeterHandler::find_java_executable() const {
  if (path_exists(jvm_json_)) {
    try {
      const Json jvm = read_json_file(jvm_json_);
      if (const auto executable = stored_path(jvm, "java_executable")) {
        const fs::path resolved = resolve_path_from_working_directory(*executable);
        // A stored executable that does not exist falls through to the folder search, as do read
        // and parse errors, which are only logged.
        if (path_exists(resolved)) return resolved;
      }
    } catch (const std::exception& e) {
      logger_->warn("Could not read java_executable from jvm.json: {}", e.what());
    }
  }
  if (jvm_dir_ && path_exists(*jvm_dir_)) {
    if (const auto found = find_file_in_directory(*jvm_dir_, {"java", "java.exe"})) return *found;
  }
  throw JMeterJavaNotFound("Java executable not found. Checked jvm.json and jvm_dir: " +
                           (jvm_dir_ ? jvm_dir_->string() : std::string("(no Java folder)")));
}

fs::path JMeterHandler::find_java_home(const fs::path& java_executable) const {
  // Example: .../jvm/jdk/bin/java gives the home .../jvm/jdk, accepted only when that folder holds
  // bin/java.
  const fs::path java_home = java_executable.parent_path().parent_path();
  if (!path_exists(java_home / "bin" / java_executable.filename())) {
    throw JMeterJavaNotFound("Invalid Java home structure: " + java_home.string());
  }
  return java_home;
}

LaunchResult JMeterHandler::launch_jmeter_with_environment() {
  if (!path_exists(env_dir_)) {
    throw JMeterInstallationNotFound("Environment directory not found: " + env_dir_.string());
  }
  if (!path_exists(config_json_)) {
    throw JMeterConfigurationNotFound("Environment configuration not found: " +
                                      config_json_.string());
  }
  auto root = log::root();
  try {
    LaunchResult result;
    result.environment = read_json_file(config_json_);
    // jvm.json is parsed only so that a malformed file fails the launch here; the result is
    // discarded.
    if (path_exists(jvm_json_)) (void)read_json_file(jvm_json_);
    const fs::path bin_dir = find_jmeter_installation_dir();
    const fs::path java_home = find_java_home(find_java_executable());
    const fs::path jmeter_home = bin_dir.parent_path();
#ifdef _WIN32
    const fs::path script = bin_dir / "jmeter.bat";
#else
    const fs::path script = bin_dir / "jmeter.sh";
#endif
    if (!path_exists(script)) {
      throw JMeterScriptNotFound("JMeter script not found: " + script.string());
    }

    SpawnOptions options;
#ifdef _WIN32
    // On Windows the batch file runs through cmd.exe, and no JAVA_HOME is added.
    options.argv = {"cmd.exe", "/c", script.string()};
#else
    options.argv = {script.string()};
    options.set_environment["JAVA_HOME"] = fs::absolute(java_home).string();
#endif
    options.working_folder = bin_dir;
    auto process = spawn_detached(options);
    root->info("Launched JMeter for environment {} with PID {}", env_id_, process->pid());
    register_process(env_id_, process);

    result.message = "JMeter launched successfully for environment " + env_id_;
    result.pid = process->pid();
    result.java_home = fs::absolute(java_home).string();
    result.jmeter_home = fs::absolute(jmeter_home).string();
    return result;
  } catch (const std::exception& e) {
    // The four not-found kinds are rethrown unchanged; anything else, such as a spawn or JSON
    // failure, becomes JMeterScriptModificationError carrying the original exception.
    if (is_kind<JMeterInstallationNotFound>(e) || is_kind<JMeterConfigurationNotFound>(e) ||
        is_kind<JMeterJavaNotFound>(e) || is_kind<JMeterScriptNotFound>(e)) {
      root->error("Error launching JMeter for environment {}: {}", env_id_, e.what());
      throw;
    }
    root->error("Error launching JMeter for environment {}: {}", env_id_, e.what());
    throw JMeterScriptModificationError(std::string("Failed to launch JMeter: ") + e.what(),
                                        std::current_exception());
  }
}

}  // namespace vornelle
