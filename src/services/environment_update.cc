// Environment update and rename, and the JDK and JMeter switches.
#include <filesystem>

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/timestamp.h"
#include "services/environment_service.h"
#include "services/jvm_config_service.h"
#include "utils/archive.h"
#include "utils/download.h"
#include "utils/jvm_defaults.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "services.environment_service";

std::shared_ptr<spdlog::logger> logger() { return log::channel(kChannel); }

// The stored text of a config key; a missing key counts as empty text.
std::string stored_text(const Json& config, const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

Json entry_value(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) return "unknown";
  return entry[key];
}

void regenerate_scripts_after_jdk_switch(const fs::path& env_dir, const fs::path& jvm_json) {
  try {
    const fs::path bin_dir = JvmConfigService::find_jmeter_bin_directory(env_dir / "jmeter");
    JvmConfigService::generate_set_env_scripts(jvm_json, bin_dir);
    logger()->info("Regenerated setenv scripts after JVM config update");
  } catch (const MissingFileError&) {
    logger()->error("JMeter bin directory not found, skipping setenv regeneration");
    throw;
  }
}

}  // namespace

std::optional<LoadedConfig> EnvironmentService::load_environment_config_file(
    const std::string& env_id) {
  const auto env_dir = environment_dir(env_id);
  if (!env_dir) return std::nullopt;
  const fs::path config_path = *env_dir / "config.json";
  if (!path_exists(config_path)) return std::nullopt;
  Json config = read_json_file(config_path);
  if (!config.is_object()) throw InvalidValueError("config.json is not a JSON object");
  return LoadedConfig{std::move(config), *env_dir, config_path};
}

std::pair<bool, std::string> EnvironmentService::rename_environment(const std::string& old_env_id,
                                                                    const std::string& new_env_id) {
  const fs::path old_dir = environments_dir() / old_env_id;
  const fs::path new_dir = environments_dir() / new_env_id;
  std::error_code ec;
  if (!fs::exists(old_dir, ec)) {
    return {false, "Environment directory " + old_env_id + " does not exist"};
  }
  if (fs::symlink_status(new_dir, ec).type() != fs::file_type::not_found) {
    return {false, "Environment directory " + new_env_id + " already exists"};
  }
  try {
    fs::rename(old_dir, new_dir, ec);
    if (ec) throw_io_error(ec, old_dir);
    const fs::path config_path = new_dir / "config.json";
    if (path_exists(config_path)) {
      auto lock = lock_file(config_path);
      Json config = read_json_file(config_path);
      if (!config.is_object()) throw InvalidValueError("config.json is not a JSON object");
      config["env_id"] = new_env_id;
      write_json_file(config_path, config);
    }
    logger()->info("Renamed environment from {} to {}", old_env_id, new_env_id);
    return {true, "Environment renamed successfully"};
  } catch (const std::exception& e) {
    logger()->error("Error renaming environment from {} to {}: {}", old_env_id, new_env_id,
                    e.what());
    std::error_code rollback;
    if (fs::exists(new_dir, rollback) && !fs::exists(old_dir, rollback)) {
      fs::rename(new_dir, old_dir, rollback);
    }
    throw;
  }
}

NameChange EnvironmentService::process_environment_name_change(const Json& body, Json config,
                                                               const std::string& env_id) {
  NameChange change;
  change.env_id = env_id;
  change.env_dir = environments_dir() / env_id;
  change.config_path = change.env_dir / "config.json";
  if (!body.contains("env_name")) {
    change.config = std::move(config);
    return change;
  }
  const Json& name_value = body["env_name"];
  if (!name_value.is_string()) {
    throw InvalidValueError("env_name must be text, got " + std::string(name_value.type_name()));
  }
  const std::string new_name = name_value.get<std::string>();
  if (new_name != stored_text(config, "env_name")) {
    config["env_name"] = new_name;
    // Choosing the id and renaming happen under the id lock, so a creation
    // never takes the same id.
    auto ids = lock_environment_ids();
    const std::string new_env_id = generate_unique_env_id(new_name, env_id);
    if (new_env_id != env_id) {
      // The environment's lock moves with its id: the caller keeps this one.
      change.new_id_lock = lock_environment(new_env_id);
      const auto [renamed, message] = rename_environment(env_id, new_env_id);
      if (!renamed) {
        throw InvalidValueError("Failed to rename environment folder: " + message);
      }
      change.renamed = true;
      change.env_id = new_env_id;
      config["env_id"] = new_env_id;
      change.env_dir = environments_dir() / new_env_id;
      change.config_path = change.env_dir / "config.json";
    }
  }
  change.config = std::move(config);
  return change;
}

Json EnvironmentService::apply_description_update(Json config, const Json& description) {
  if (description.is_null()) return config;
  if (!description.is_string()) {
    throw InvalidValueError("description must be text, got " +
                            std::string(description.type_name()));
  }
  config["description"] = description;
  return config;
}

Json EnvironmentService::persist_environment_config(const fs::path& config_path, Json config) {
  config["updated_at"] = now_timestamp();
  auto lock = lock_file(config_path);
  write_json_file(config_path, config);
  return config;
}

EnvironmentUpdateResult EnvironmentService::update_environment(const std::string& env_id,
                                                               const Json& request_body) {
  const Json body = is_empty_value(request_body) ? Json::object() : request_body;
  if (!body.is_object()) throw InvalidValueError("Request body must be a JSON object");
  if (!environment_dir(env_id)) {
    throw InvalidValueError("Config file for environment " + env_id + " does not exist");
  }
  auto env_lock = lock_environment(env_id);

  auto loaded = load_environment_config_file(env_id);
  if (!loaded) {
    throw InvalidValueError("Config file for environment " + env_id + " does not exist");
  }
  NameChange change = process_environment_name_change(body, std::move(loaded->config), env_id);
  Json config = std::move(change.config);
  if (body.contains("description")) {
    config = apply_description_update(std::move(config), body["description"]);
  }
  config = apply_jdk_update(body, config, change.env_id, change.env_dir);
  config = apply_jmeter_update(body, config, change.env_id, change.env_dir);

  EnvironmentUpdateResult result;
  result.config = persist_environment_config(change.config_path, std::move(config));
  result.old_env_id = env_id;
  result.new_env_id = change.env_id;
  result.folder_renamed = change.renamed;
  result.env_dir = change.env_dir;
  result.config_path = change.config_path;
  return result;
}

Json EnvironmentService::apply_jdk_update(const Json& body, const Json& config,
                                          const std::string& env_id, const fs::path& env_dir) {
  if (!body.contains("jdk_id")) return config;
  const Json& value = body["jdk_id"];
  if (!value.is_null() && !value.is_string()) {
    throw InvalidValueError("JDK ID must be text, got " + std::string(value.type_name()));
  }
  const std::string new_jdk_id = value.is_string() ? value.get<std::string>() : "";
  if (value.is_string() && new_jdk_id == stored_text(config, "jdk_id")) return config;
  if (new_jdk_id.empty()) throw InvalidValueError("JDK ID cannot be empty");
  return update_environment_jvm(new_jdk_id, config, env_id, env_dir);
}

Json EnvironmentService::update_environment_jvm(const std::string& new_jdk_id, const Json& config,
                                                const std::string& env_id,
                                                const fs::path& env_dir) {
  const Json entry = get_jdk_info_from_resources(new_jdk_id);
  if (!entry.is_object() || entry.empty()) {
    logger()->error("JDK {} not found in local or remote resources", new_jdk_id);
    throw InvalidValueError("JDK " + new_jdk_id +
                            " not found in resources. Please ensure the JDK is available.");
  }
  logger()->info("Setting up JVM for environment {} with JDK {}", env_id, new_jdk_id);
  const JvmSetup setup = setup_jvm_for_environment(env_id, new_jdk_id);

  const std::string old_jdk_id = stored_text(config, "jdk_id");
  Json updated = update_config_with_jdk_info(config, new_jdk_id, entry);

  const fs::path jvm_json = env_dir / "jvm.json";
  if (path_exists(jvm_json)) {
    update_jvm_config_with_new_paths(jvm_json, setup.java_home, setup.java_executable, entry,
                                     env_dir);
  }
  logger()->info("Updated JVM for environment {} from {} to {}", env_id, old_jdk_id, new_jdk_id);
  return updated;
}

Json EnvironmentService::update_config_with_jdk_info(const Json& config, const std::string& jdk_id,
                                                     const Json& entry) {
  Json updated = config;
  updated["jdk_id"] = jdk_id;
  updated["jdk_version"] = entry_value(entry, "version");
  updated["jdk_build"] = entry_value(entry, "build-number");
  updated["jdk_provider"] = entry_value(entry, "provider");
  return updated;
}

void EnvironmentService::update_jvm_config_with_new_paths(const fs::path& jvm_json,
                                                          const fs::path& java_home,
                                                          const fs::path& java_executable,
                                                          const Json& entry,
                                                          const fs::path& env_dir) {
  const auto java_version = get_java_version_from_jdk_info(entry);
  const JvmConfig defaults = calculate_jvm_config(java_version);
  {
    auto lock = lock_file(jvm_json);
    Json jvm = read_json_file(jvm_json);
    if (!jvm.is_object()) throw InvalidValueError("jvm.json is not a JSON object");
    jvm["heap"] = defaults.heap;
    jvm["gc_algo"] = defaults.gc_algo;
    jvm["jvm_args"] = defaults.jvm_args;
    jvm["java_home"] = normalize_path_to_relative_string(java_home);
    jvm["java_executable"] = normalize_path_to_relative_string(java_executable);
    jvm["updated_at"] = now_timestamp();
    write_json_file(jvm_json, jvm);
  }
  logger()->info("Regenerated JVM config for Java version {}",
                 java_version ? std::to_string(*java_version) : std::string("None"));
  regenerate_setenv_scripts_for_environment(env_dir, jvm_json);
}

void EnvironmentService::regenerate_setenv_scripts_for_environment(const fs::path& env_dir,
                                                                   const fs::path& jvm_json) {
  regenerate_scripts_after_jdk_switch(env_dir, jvm_json);
}

Json EnvironmentService::apply_jmeter_update(const Json& body, const Json& config,
                                             const std::string& env_id,
                                             const fs::path& env_dir) {
  if (!body.contains("jmeter_id") || is_empty_value(body["jmeter_id"])) return config;
  const Json& value = body["jmeter_id"];
  if (!value.is_string()) {
    throw InvalidValueError("JMeter ID must be text, got " + std::string(value.type_name()));
  }
  const std::string new_jmeter_id = value.get<std::string>();
  if (new_jmeter_id == stored_text(config, "bundle_id")) return config;
  return update_environment_jmeter(new_jmeter_id, config, env_id, env_dir);
}

Json EnvironmentService::update_environment_jmeter(const std::string& jmeter_id,
                                                   const Json& config, const std::string& env_id,
                                                   const fs::path& env_dir) {
  // 2. The catalog entry, registered before anything is downloaded.
  Json entry;
  {
    const fs::path registry_path = local_resources_path();
    auto lock = lock_file(registry_path);
    const Json registry = path_exists(registry_path) ? read_json_file(registry_path)
                                                : empty_catalog_document();
    if (registry.is_object() && registry.contains("jmeter") && registry["jmeter"].is_object() &&
        registry["jmeter"].contains(jmeter_id)) {
      entry = registry["jmeter"][jmeter_id];
    }
    if (!entry.is_object() || entry.empty()) {
      if (!path_exists(remote_resources_path())) {
        throw InvalidValueError("Remote resources not available, cannot download JMeter " +
                                jmeter_id);
      }
      const Json remote = read_json_file(remote_resources_path());
      Json remote_entry;
      if (remote.is_object() && remote.contains("jmeter") && remote["jmeter"].is_object() &&
          remote["jmeter"].contains(jmeter_id)) {
        remote_entry = remote["jmeter"][jmeter_id];
      }
      if (!remote_entry.is_object() || remote_entry.empty()) {
        throw InvalidValueError("JMeter " + jmeter_id +
                                " not found in resources. Please ensure the JMeter bundle is "
                                "available.");
      }
      entry = remote_entry;
      update_local_resources([&](Json& document) {
        if (!document.is_object()) throw Error("local_resources.json is not a JSON object");
        if (!document.contains("jmeter") || !document["jmeter"].is_object()) {
          document["jmeter"] = Json::object();
        }
        document["jmeter"][jmeter_id] = entry;
      });
      logger()->info("Added JMeter {} to local resources", jmeter_id);
    }
  }

  logger()->info("Setting up JMeter for environment {} with JMeter {}", env_id, jmeter_id);
  const fs::path jmeter_dir = env_dir / "jmeter";
  make_directories(jmeter_dir);
  make_directories(jmeter_resources_dir());

  // 5. The cached archive, downloaded when missing.
  if (!is_plain_name(jmeter_id)) {
    throw Error("Invalid JMeter id '" + jmeter_id + "': it must be a single plain name");
  }
  const fs::path zip_path = jmeter_resources_dir() / (jmeter_id + ".zip");
  {
    auto lock = lock_file(zip_path);
    if (!path_exists(zip_path)) {
      Json url_value = entry.contains("url") ? entry["url"] : entry.value("description", Json());
      const std::string url = url_value.is_string() ? url_value.get<std::string>() : "";
      if (url.empty()) throw InvalidValueError("No download URL found for JMeter " + jmeter_id);
      logger()->info("Downloading JMeter {} from {}", jmeter_id, url);
      download_file(url, zip_path);
    }
  }

  // 6. Empty the jmeter folder entry by entry; links go, their targets stay.
  std::vector<fs::path> items;
  std::error_code ec;
  for (fs::directory_iterator it(jmeter_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    items.push_back(it->path());
  }
  for (const auto& item : items) {
    std::error_code remove_ec;
    fs::remove_all(item, remove_ec);
    if (remove_ec) {
      logger()->warn("Could not remove existing JMeter file or directory {}: {}", item.string(),
                     remove_ec.message());
    }
  }

  // 7. Extract.
  extract_zip_file(zip_path, jmeter_dir);

  // 8. The config copy.
  const std::string old_jmeter_id = stored_text(config, "bundle_id");
  Json updated = config;
  updated["jmeter_id"] = jmeter_id;
  updated["bundle_id"] = jmeter_id;
  updated["bundle_version"] = entry_value(entry, "version");
  updated["bundle_build"] = entry_value(entry, "build-number");

  // 9. Scripts for the new bundle; a failure here does not fail the switch.
  try {
    const fs::path bin_dir = JvmConfigService::find_jmeter_bin_directory(jmeter_dir);
    const fs::path jvm_json = env_dir / "jvm.json";
    if (path_exists(jvm_json)) JvmConfigService::generate_set_env_scripts(jvm_json, bin_dir);
  } catch (const MissingFileError& e) {
    logger()->warn("JMeter bin directory not found after extraction, skipping setenv "
                   "regeneration: {}",
                   e.what());
  } catch (const std::exception& e) {
    logger()->warn("Could not regenerate setenv scripts: {}", e.what());
  }

  logger()->info("Updated JMeter for environment {} from {} to {}", env_id, old_jmeter_id,
                 jmeter_id);
  return updated;
}

}  // namespace vornelle
