// The launcher of one environment's JMeter GUI, made per launch request.
//
// The launcher hands JMeter nothing of its own but JAVA_HOME: the
// environment's Java home, heap, GC and JVM arguments reach JMeter through
// the setenv scripts in its bin folder. JAVA_HOME is set because jmeter.sh
// looks for Java before it reads setenv.sh and gives up on a machine without
// a Java of its own.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/json_file.h"
#include "utils/jmeter_permissions.h"

namespace spdlog {
class logger;
}

namespace vornelle {

struct LaunchResult {
  std::string message;
  long pid = 0;
  std::string java_home;
  std::string jmeter_home;
  std::vector<std::string> jvm_args;  // always empty
  Json environment;                   // the parsed config.json
};

class JMeterHandler {
 public:
  // The launcher file names that receive execute permission after extraction.
  static constexpr const auto& JMETER_EXECUTABLES = vornelle::JMETER_EXECUTABLES;
  static void fix_jmeter_permissions(const std::filesystem::path& folder) {
    vornelle::fix_jmeter_permissions(folder);
  }

  // Sets the paths of the environment and chooses the Java folder from
  // jvm.json's "java_home". Throws (after WARNING "Could not load jvm_dir from
  // jvm.json: {e}") when jvm.json exists but cannot be read, parsed or used.
  explicit JMeterHandler(std::string env_id, const std::string& logger_name = "jmeter_handler");

  // Starts jmeter.sh (jmeter.bat on Windows) from the bin folder without
  // waiting and registers the process. Throws JMeterInstallationNotFound,
  // JMeterConfigurationNotFound, JMeterJavaNotFound, JMeterScriptNotFound, or
  // JMeterScriptModificationError "Failed to launch JMeter: {e}" for anything
  // else.
  LaunchResult launch_jmeter_with_environment();

  // The bin folder; JMeterInstallationNotFound "Could not find JMeter bin
  // directory in {jmeter_dir}".
  std::filesystem::path find_jmeter_installation_dir() const;
  // The java executable: jvm.json's "java_executable" when it exists, else
  // the first java under the Java folder; JMeterJavaNotFound otherwise.
  std::filesystem::path find_java_executable() const;
  // The executable's grandparent, verified to hold bin/{executable name}.
  std::filesystem::path find_java_home(const std::filesystem::path& java_executable) const;

  const std::string& env_id() const { return env_id_; }
  const std::filesystem::path& env_dir() const { return env_dir_; }
  const std::filesystem::path& jmeter_dir() const { return jmeter_dir_; }
  const std::filesystem::path& jvm_json() const { return jvm_json_; }
  const std::filesystem::path& config_json() const { return config_json_; }
  const std::optional<std::filesystem::path>& jvm_dir() const { return jvm_dir_; }

 private:
  std::string env_id_;
  std::shared_ptr<spdlog::logger> logger_;
  std::filesystem::path env_dir_;
  std::filesystem::path jmeter_dir_;
  std::filesystem::path jvm_json_;
  std::filesystem::path config_json_;
  std::optional<std::filesystem::path> jvm_dir_;
};

}  // namespace vornelle
