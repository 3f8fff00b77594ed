// Environment operations: ids, shared JDK provisioning, creation, listing,
// details, deletion, update and rename, JDK and JMeter switches, JVM settings
// update and launch.
//
// All operations are static and keep no state between calls; everything lives
// in files under the working directory. They log on
// "services.environment_service". Changes to one environment hold that
// environment's lock (core/locks.h); provisioning of one JDK holds the lock of
// its shared folder; registry writes hold the registry's lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json_file.h"
#include "core/locks.h"
#include "data_classes/config_environment_data.h"

namespace vornelle {

// Result of the shared JDK set-up: the JDK folder provisioning answered (a
// build folder or the shared JDK folder), the Java home, and the java
// executable as found.
struct JvmSetup {
  std::filesystem::path jdk_dir;
  std::filesystem::path java_home;
  std::filesystem::path java_executable;
};

// Details of one environment.
struct EnvironmentInfo {
  Json environment;  // config.json, or {"error": "Environment configuration not found"}
  Json jvm;          // jvm.json, or {"error": "JVM configuration not found"}
};

// What an update returns.
struct EnvironmentUpdateResult {
  Json config;
  std::string new_env_id;
  std::string old_env_id;
  bool folder_renamed = false;
  std::filesystem::path env_dir;
  std::filesystem::path config_path;
};

// config.json as loaded for an update.
struct LoadedConfig {
  Json config;
  std::filesystem::path env_dir;
  std::filesystem::path config_path;
};

// The outcome of an update's name change.
struct NameChange {
  std::string env_id;  // after the change
  bool renamed = false;
  Json config;
  std::filesystem::path env_dir;
  std::filesystem::path config_path;
  ScopedLock new_id_lock;  // the environment's lock under its new id
};

// What a launch returns.
struct LaunchInfo {
  long pid = 0;
  std::string java_home;
  std::string jmeter_home;
  std::vector<std::string> jvm_args;
  std::string message;
  std::string environment;  // the env_id
  std::string timestamp;
};

class EnvironmentService {
 public:
  // --- Ids and records -------------------------------------------------------

  // A free env_id for a display name: its slug ("environment" when empty),
  // then "-1", "-2", ... while an entry of that name exists in the
  // environments folder. `exclude` counts as free.
  static std::string generate_unique_env_id(const std::string& display_name,
                                            const std::optional<std::string>& exclude = {});

  // The folder-structure block: "jvm_folder", "jmeter_folder", "config_file",
  // "jvm_config_file" as absolute path texts.
  static Json build_environment_structure_info(const std::filesystem::path& env_dir,
                                               const std::filesystem::path& config_file);

  // environments/{env_id}; nothing when `env_id` breaks the plain-name rule.
  static std::optional<std::filesystem::path> environment_dir(const std::string& env_id);

  // --- Shared JDK provisioning ------------------------------------------------

  // Makes sure the JDK stands extracted in resources/jdk/{jdk_id}/ and finds
  // its java executable and Java home. Throws InvalidValueError "Java
  // executable not found in shared JDK at {dir}" / "Invalid Java home
  // structure: {java_home}" / "JDK extraction failed - java executable not
  // found in {dir}", Error for an id that breaks the plain-name rule or a JDK
  // that cannot be downloaded, and the download and archive errors.
  static JvmSetup setup_jvm_for_environment(const std::string& env_id, const std::string& jdk_id);
  static std::filesystem::path ensure_jdk_extracted_to_shared_location(const std::string& jdk_id);
  static std::filesystem::path ensure_jdk_available(const std::string& jdk_id);
  static std::pair<std::filesystem::path, Json> download_jdk_from_remote_resources(
      const std::string& jdk_id);
  static std::filesystem::path determine_jdk_archive_path_from_url(const std::string& jdk_id,
                                                                   const std::string& url);
  static bool check_if_jdk_already_extracted(const std::filesystem::path& shared_jdk_dir,
                                             const std::string& jdk_id);
  static bool verify_extracted_jdk_is_valid(const std::filesystem::path& folder);
  static void extract_jdk_to_shared_location(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& shared_jdk_dir);
  static void delete_jdk_archive_after_extraction(const std::filesystem::path& archive_path);
  static std::filesystem::path find_java_executable_in_shared_jdk(
      const std::filesystem::path& folder);
  static std::filesystem::path resolve_java_home_from_executable(
      const std::filesystem::path& java_executable);

  // Archive helpers (never throw).
  static bool _is_valid_archive(const std::filesystem::path& archive_path);
  static std::optional<std::string> _get_archive_root_dir(
      const std::filesystem::path& archive_path);

  // --- Creation ------------------------------------------------------------------

  // Creates an environment and answers its config.json record. Throws
  // InvalidValueError for unknown resources or a missing registry, and the
  // errors of provisioning, download, extraction and script generation.
  static Json create_environment(const std::string& env_name, const Json& description,
                                 const std::string& jdk_id, const std::string& jmeter_id);

  // --- Listing, details, deletion ------------------------------------------------

  // Every environment folder with a config.json, in listing order, each its
  // config.json plus "structure", appended to `out` as one compact JSON
  // array. Throws the read or parse error of any one; a config.json that
  // vanishes while listed (a deletion or rename running at the same time)
  // leaves its folder out.
  static void list_environments(std::string& out);
  // Nothing when no entry of that name exists (or the id is not plain), also
  // when it goes away while its files are read. Safe beside changes of the
  // same environment.
  static std::optional<EnvironmentInfo> get_environment_info(const std::string& env_id);
  // False when no entry of that name exists, also after waiting for a
  // deletion or rename of it that held its lock; throws when deletion fails.
  static bool delete_environment(const std::string& env_id);

  // --- Update and rename (PUT) -------------------------------------------------------

  // Runs, in order: load, name change (rename when the id changes),
  // description, JDK switch, JMeter switch, persist with "updated_at".
  // Throws InvalidValueError "Config file for environment {env_id} does not
  // exist", "Failed to rename environment folder: {message}", the switches'
  // errors, and the IoError kinds.
  static EnvironmentUpdateResult update_environment(const std::string& env_id, const Json& body);
  // config.json of an environment; nothing when it is missing.
  static std::optional<LoadedConfig> load_environment_config_file(const std::string& env_id);
  static NameChange process_environment_name_change(const Json& body, Json config,
                                                    const std::string& env_id);
  // (false, "Environment directory {id} does not exist" / "... already
  // exists") for the pre-checks; throws (after rolling the folder back) when
  // the rename or the config rewrite fails.
  static std::pair<bool, std::string> rename_environment(const std::string& old_env_id,
                                                         const std::string& new_env_id);
  static Json apply_description_update(Json config, const Json& description);
  static Json persist_environment_config(const std::filesystem::path& config_path, Json config);

  // JDK switch: provisions the new JDK, recomputes jvm.json's defaults and
  // paths and regenerates the scripts. Returns the changed config copy.
  // Throws InvalidValueError "JDK ID cannot be empty" / "JDK {id} not found in
  // resources. Please ensure the JDK is available.", provisioning errors, and
  // MissingFileError when the scripts cannot be regenerated.
  static Json apply_jdk_update(const Json& body, const Json& config, const std::string& env_id,
                               const std::filesystem::path& env_dir);
  static Json update_environment_jvm(const std::string& new_jdk_id, const Json& config,
                                     const std::string& env_id,
                                     const std::filesystem::path& env_dir);
  static Json update_config_with_jdk_info(const Json& config, const std::string& jdk_id,
                                          const Json& entry);
  static void update_jvm_config_with_new_paths(const std::filesystem::path& jvm_json,
                                               const std::filesystem::path& java_home,
                                               const std::filesystem::path& java_executable,
                                               const Json& entry,
                                               const std::filesystem::path& env_dir);
  static void regenerate_setenv_scripts_for_environment(const std::filesystem::path& env_dir,
                                                        const std::filesystem::path& jvm_json);

  // JMeter switch: registers the bundle, downloads its zip when missing,
  // replaces the jmeter folder's content and regenerates the scripts.
  // Throws InvalidValueError for an unknown bundle or one without URL, Error
  // for an id that breaks the plain-name rule, and download/extraction errors.
  static Json apply_jmeter_update(const Json& body, const Json& config, const std::string& env_id,
                                  const std::filesystem::path& env_dir);
  static Json update_environment_jmeter(const std::string& jmeter_id, const Json& config,
                                        const std::string& env_id,
                                        const std::filesystem::path& env_dir);

  // --- JVM settings update ----------------------------------------------------------

  // (success, message); never throws.
  static std::pair<bool, std::string> update_jvm_configuration(const std::string& env_id,
                                                               const Json& jvm);

  // --- Launch -----------------------------------------------------------------------

  static LaunchInfo launch_jmeter(const std::string& env_id);
};

}  // namespace vornelle
