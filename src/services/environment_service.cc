// Environment ids, creation, listing, details and deletion.
#include "services/environment_service.h"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"
#include "core/paths.h"
#include "data_classes/jvm_settings.h"
#include "services/jvm_config_service.h"
#include "utils/archive.h"
#include "utils/download.h"
#include "utils/jvm_defaults.h"
#include "utils/slug.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "services.environment_service";

std::shared_ptr<spdlog::logger> logger() { return log::channel(kChannel); }

// A catalog object's entry for an id, or null when missing.
Json entry_for(const Json& section, const std::string& id) {
  if (!section.is_object()) return Json();
  const auto it = section.find(id);
  return it == section.end() ? Json() : *it;
}

// The registry's section of that name; a registry without it is an error.
const Json& required_section(const Json& registry, const char* name) {
  if (!registry.is_object() || !registry.contains(name) || !registry[name].is_object()) {
    throw Error(std::string("local_resources.json has no \"") + name + "\" object");
  }
  return registry[name];
}

// The remote catalog's section of that name ({} when missing).
Json remote_section(const char* name) {
  const Json catalog = read_json_file(remote_resources_path());
  if (!catalog.is_object() || !catalog.contains(name)) return Json::object();
  return catalog[name];
}

// The download URL of a catalog entry: "url" when the key is present (whatever
// its value), else "description"; empty text when unusable.
std::string entry_url(const Json& entry) {
  if (!entry.is_object()) return "";
  const Json value = entry.contains("url") ? entry["url"] : entry.value("description", Json());
  return value.is_string() ? value.get<std::string>() : "";
}

// The value of a catalog entry's key for a record field: "unknown" when the
// key is missing, else the value as stored (the record checks its type).
Json entry_value(const Json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) return "unknown";
  return entry[key];
}

}  // namespace

std::optional<fs::path> EnvironmentService::environment_dir(const std::string& env_id) {
  if (!is_plain_name(env_id)) return std::nullopt;
  return environments_dir() / env_id;
}

std::string EnvironmentService::generate_unique_env_id(const std::string& display_name,
                                                       const std::optional<std::string>& exclude) {
  std::string base = slugify_folder_name(display_name);
  if (base.empty()) base = "environment";
  const fs::path folder = environments_dir();
  std::string candidate = base;
  int counter = 1;
  std::error_code ec;
  while (fs::exists(folder, ec) && entry_exists(folder / candidate)) {
    if (exclude && candidate == *exclude) break;
    candidate = base + "-" + std::to_string(counter++);
  }
  return candidate;
}

Json EnvironmentService::build_environment_structure_info(const fs::path& env_dir,
                                                          const fs::path& config_file) {
  Json structure = Json::object();
  structure["jvm_folder"] = (env_dir / "jvm").string();
  structure["jmeter_folder"] = (env_dir / "jmeter").string();
  structure["config_file"] = config_file.string();
  structure["jvm_config_file"] = (env_dir / "jvm.json").string();
  return structure;
}

// --- Creation -----------------------------------------------------------------

namespace {

struct CreationRequest {
  std::string env_id;
  std::string env_name;
  Json description;
  std::string jdk_id;
  std::string jmeter_id;
  Json jdk_entry;
  Json jmeter_entry;
};

// Obtains resources/jmeter/{jmeter_id}.zip: a valid cached zip is kept, a
// damaged one replaced, a missing one downloaded and registered. Returns the
// zip's path; `jmeter_entry` becomes the remote entry when it was downloaded.
fs::path ensure_jmeter_archive(const std::string& jmeter_id, Json& jmeter_entry) {
  make_directories(jmeter_resources_dir());
  if (!is_plain_name(jmeter_id)) {
    throw Error("Invalid JMeter id '" + jmeter_id + "': it must be a single plain name");
  }
  const fs::path zip_path = jmeter_resources_dir() / (jmeter_id + ".zip");
  auto lock = lock_file(zip_path);
  if (entry_exists(zip_path) && !is_valid_archive(zip_path)) {
    logger()->warn("JMeter archive {} is corrupted, removing and re-downloading...",
                   zip_path.string());
    std::error_code ec;
    fs::remove(zip_path, ec);
  }
  if (!entry_exists(zip_path)) {
    logger()->info("JMeter {} not found, downloading...", jmeter_id);
    if (!entry_exists(remote_resources_path())) {
      throw Error("Remote resources not available, cannot download JMeter " + jmeter_id);
    }
    const Json remote = remote_section("jmeter");
    if (!remote.is_object() || !remote.contains(jmeter_id)) {
      throw Error("JMeter " + jmeter_id + " not found in remote resources");
    }
    jmeter_entry = remote[jmeter_id];
    const std::string url = entry_url(jmeter_entry);
    if (url.empty()) throw Error("No download URL found for JMeter " + jmeter_id);
    download_file(url, zip_path);
    update_local_resources([&](Json& registry) {
      if (!registry.is_object()) throw Error("local_resources.json is not a JSON object");
      if (!registry.contains("jmeter") || !registry["jmeter"].is_object()) {
        registry["jmeter"] = Json::object();
      }
      registry["jmeter"][jmeter_id] = jmeter_entry;
    });
    logger()->info("Added JMeter {} to local resources", jmeter_id);
  }
  return zip_path;
}

// Reserves the environment's folder: the id chosen earlier is re-checked
// under the id lock and the folder made exclusively, so two creations with
// one display name never share a folder.
std::string reserve_environment_folder(const CreationRequest& request) {
  auto ids = lock_environment_ids();
  std::string env_id = request.env_id;
  if (entry_exists(environments_dir() / env_id)) {
    env_id = EnvironmentService::generate_unique_env_id(request.env_name);
  }
  make_directories(environments_dir());
  const fs::path env_dir = environments_dir() / env_id;
  std::error_code ec;
  if (!fs::create_directory(env_dir, ec) || ec) {
    throw_io_error(ec ? ec : std::make_error_code(std::errc::file_exists), env_dir);
  }
  return env_id;
}

EnvironmentConfig create_environment_structure(CreationRequest request) {
  request.env_id = reserve_environment_folder(request);
  auto env_lock = lock_environment(request.env_id);
  const fs::path env_dir = environments_dir() / request.env_id;
  const fs::path jmeter_dir = env_dir / "jmeter";
  make_directories(jmeter_dir);

  const JvmSetup jvm = EnvironmentService::setup_jvm_for_environment(request.env_id,
                                                                     request.jdk_id);

  const fs::path zip_path = ensure_jmeter_archive(request.jmeter_id, request.jmeter_entry);
  extract_zip_file(zip_path, jmeter_dir);

  Json values = Json::object();
  values["env_id"] = request.env_id;
  values["env_name"] = request.env_name;
  values["description"] =
      is_empty_value(request.description) ? Json("") : request.description;
  values["bundle_id"] = request.jmeter_id;
  values["bundle_version"] = entry_value(request.jmeter_entry, "version");
  values["bundle_build"] = entry_value(request.jmeter_entry, "build-number");
  values["jdk_id"] = request.jdk_id;
  values["jdk_version"] = entry_value(request.jdk_entry, "version");
  values["jdk_build"] = entry_value(request.jdk_entry, "build-number");
  values["jdk_provider"] = entry_value(request.jdk_entry, "provider");
  const EnvironmentConfig config = EnvironmentConfig::from_json(values);

  const JvmConfig defaults = calculate_jvm_config(get_java_version_from_jdk_info(request.jdk_entry));
  Json jvm_values = Json::object();
  jvm_values["heap"] = defaults.heap;
  jvm_values["gc_algo"] = defaults.gc_algo;
  jvm_values["jvm_args"] = defaults.jvm_args;
  jvm_values["java_home"] = normalize_path_to_relative_string(jvm.java_home);
  jvm_values["java_executable"] = normalize_path_to_relative_string(jvm.java_executable);
  const JVMSettings settings = JVMSettings::from_json(jvm_values);

  const fs::path jvm_json = env_dir / "jvm.json";
  write_json_record(env_dir / "config.json", config.to_json());
  write_json_record(jvm_json, settings.to_json());

  try {
    const fs::path bin_dir = JvmConfigService::find_jmeter_bin_directory(jmeter_dir);
    JvmConfigService::generate_set_env_scripts(jvm_json, bin_dir);
  } catch (const MissingFileError&) {
    logger()->error("JMeter bin directory not found, skipping setenv generation for environment {}",
                    request.env_id);
    throw;
  }
  return config;
}

}  // namespace

Json EnvironmentService::create_environment(const std::string& env_name, const Json& description,
                                            const std::string& jdk_id,
                                            const std::string& jmeter_id) {
  CreationRequest request;
  request.env_id = generate_unique_env_id(env_name);
  request.env_name = env_name;
  request.description = description;
  request.jdk_id = jdk_id;
  request.jmeter_id = jmeter_id;

  if (!entry_exists(local_resources_path())) {
    throw InvalidValueError(
        "Local resources not available. Please initialize and download resources first.");
  }
  const Json registry = read_json_file(local_resources_path());

  request.jmeter_entry = entry_for(required_section(registry, "jmeter"), jmeter_id);
  if (is_empty_value(request.jmeter_entry) && entry_exists(remote_resources_path())) {
    request.jmeter_entry = entry_for(remote_section("jmeter"), jmeter_id);
  }
  if (is_empty_value(request.jmeter_entry)) {
    throw InvalidValueError("JMeter " + jmeter_id +
                            " is not available remotely. Please select another.");
  }

  request.jdk_entry = entry_for(required_section(registry, "jdk"), jdk_id);
  if (is_empty_value(request.jdk_entry) && entry_exists(remote_resources_path())) {
    request.jdk_entry = entry_for(remote_section("jdk"), jdk_id);
  }
  if (is_empty_value(request.jdk_entry)) {
    throw InvalidValueError("JDK " + jdk_id + " is not available. Please ensure the JDK is available.");
  }

  return create_environment_structure(std::move(request)).to_json();
}

// --- Listing, details, deletion --------------------------------------------------

namespace {

// The file's text, or nothing when no file stands there (a dangling link or a
// folder that cannot be searched counts as none). Reading before asking
// whether the file exists spares a path lookup per environment, a good part
// of a listing's cost.
std::optional<std::string> read_if_present(const fs::path& file) {
  try {
    return read_text_file(file);
  } catch (const MissingFileError&) {
    // Not there when it was opened, even should a creation or rename running
    // beside this listing put it there a moment later.
    return std::nullopt;
  } catch (const IoError&) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return std::nullopt;
    throw;
  }
}

// What identifies one version of a file: any write, replacement or change of
// its permissions changes at least one of these.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FileStamp> stamp_of(int dir_fd, const std::string& file) {
  struct stat info {};
  if (::fstatat(dir_fd, file.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// File times advance in steps of the clock tick (or coarser on some file
// systems), so a file changed twice within one step can keep its stamp. Only
// stamps at least this old are trusted to tell versions apart.
constexpr long kSettledSeconds = 2;

bool settled(const FileStamp& stamp, const timespec& now) {
  return stamp.changed.tv_sec + kSettledSeconds <= now.tv_sec &&
         stamp.modified.tv_sec + kSettledSeconds <= now.tv_sec;
}

// Room left at the end of a listing's text for what the caller closes it with.
constexpr size_t kListingSlack = 16;

// Listing entries already serialized, per environments folder and config.json,
// each valid for exactly one stamp of its file. A listing with many
// environments then costs one stat per environment instead of reading,
// parsing and serializing every config.json again; the files stay the only
// state, since an entry is used only while its file is unchanged.
class ListingEntryCache {
 public:
  struct Entry {
    FileStamp stamp;
    std::shared_ptr<const std::string> text;
  };
  using Entries = std::unordered_map<std::string, Entry>;

  std::shared_ptr<const Entries> entries_of(const std::string& folder) {
    std::lock_guard lock(mutex_);
    const auto it = folders_.find(folder);
    return it == folders_.end() ? nullptr : it->second;
  }

  // Replaces the folder's entries with those of a listing just made, which
  // also forgets the environments that are gone.
  void replace(const std::string& folder, Entries entries) {
    auto shared = std::make_shared<const Entries>(std::move(entries));
    std::lock_guard lock(mutex_);
    if (shared->empty()) {
      folders_.erase(folder);
    } else {
      folders_[folder] = std::move(shared);
    }
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const Entries>> folders_;
};

ListingEntryCache& listing_cache() {
  static ListingEntryCache cache;
  return cache;
}

// One environment's listing entry, read from its config.json: the record plus
// "structure", serialized. Nothing when the file is not there.
std::optional<std::string> read_listing_entry(const fs::path& env_dir,
                                              const fs::path& config_file) {
  try {
    const auto text = read_if_present(config_file);
    if (!text) return std::nullopt;
    Json config = parse_json(*text);
    if (!config.is_object()) {
      throw Error("config.json is not a JSON object: " + config_file.string());
    }
    config["structure"] = EnvironmentService::build_environment_structure_info(env_dir, config_file);
    return dump_json_compact(config);
  } catch (const std::exception& e) {
    logger()->error("Error reading environment config {}: {}", config_file.string(), e.what());
    throw;
  }
}

}  // namespace

void EnvironmentService::list_environments(std::string& out) {
  const fs::path folder = environments_dir();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    out += "[]";
    return;
  }
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw_io_error(errno, folder);
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  const int dir_fd = ::dirfd(dir);

  const std::string folder_key = folder.string();
  const auto known = listing_cache().entries_of(folder_key);
  ListingEntryCache::Entries seen;
  bool cache_changed = false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);

  std::vector<std::shared_ptr<const std::string>> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      if (errno != 0) throw_io_error(errno, folder);
      break;
    }
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    // Folders and links to folders are environments; anything else is not.
    if (item->d_type != DT_DIR) {
      if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) continue;
      struct stat info {};
      if (::fstatat(dir_fd, name.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
    }
    // Looked up relative to the open folder: no walk of the whole path.
    const std::string config_name = name + "/config.json";
    const auto stamp = stamp_of(dir_fd, config_name);
    std::shared_ptr<const std::string> entry;
    if (stamp && known) {
      const auto found = known->find(config_name);
      if (found != known->end() && found->second.stamp == *stamp) entry = found->second.text;
    }
    if (!entry) {
      const fs::path env_dir = folder / name;
      auto text = read_listing_entry(env_dir, env_dir / "config.json");
      if (!text) continue;
      entry = std::make_shared<const std::string>(std::move(*text));
      cache_changed = true;
    }
    // The stamp was taken before the file was read: should the file change in
    // between, the next listing sees a newer stamp and reads it again.
    if (stamp && settled(*stamp, now)) {
      seen.emplace(config_name, ListingEntryCache::Entry{*stamp, entry});
    } else {
      cache_changed = true;
    }
    entries.push_back(std::move(entry));
  }
  if (!known || seen.size() != known->size()) cache_changed = true;
  if (cache_changed) listing_cache().replace(folder_key, std::move(seen));

  // One allocation for the whole text, with room for the caller's closing
  // characters.
  size_t size = out.size() + entries.size() + 2 + kListingSlack;
  for (const auto& entry : entries) size += entry->size();
  out.reserve(size);
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    out += *entries[i];
  }
  out += ']';
}

std::optional<EnvironmentInfo> EnvironmentService::get_environment_info(
    const std::string& env_id) {
  const auto env_dir = environment_dir(env_id);
  if (!env_dir || !entry_exists(*env_dir)) return std::nullopt;
  EnvironmentInfo info;
  const struct {
    const char* file;
    const char* placeholder;
    Json* target;
  } parts[] = {{"config.json", "Environment configuration not found", &info.environment},
               {"jvm.json", "JVM configuration not found", &info.jvm}};
  for (const auto& part : parts) {
    const fs::path path = *env_dir / part.file;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      *part.target = Json::object();
      (*part.target)["error"] = part.placeholder;
      continue;
    }
    try {
      *part.target = read_json_file(path);
    } catch (const MissingFileError&) {
      // Gone since it was found: a deletion or rename took the environment
      // away meanwhile, or only that file.
      if (!entry_exists(*env_dir)) return std::nullopt;
      *part.target = Json::object();
      (*part.target)["error"] = part.placeholder;
    } catch (const std::exception& e) {
      logger()->error("Error reading {} for environment {}: {}", part.file, env_id, e.what());
      throw;
    }
  }
  return info;
}

bool EnvironmentService::delete_environment(const std::string& env_id) {
  const auto env_dir = environment_dir(env_id);
  if (!env_dir || !entry_exists(*env_dir)) return false;
  auto lock = lock_environment(env_id);
  // A deletion or rename that held the lock first took the environment away.
  if (!entry_exists(*env_dir)) return false;
  try {
    std::error_code ec;
    const auto status = fs::symlink_status(*env_dir, ec);
    if (status.type() == fs::file_type::symlink) {
      throw IoError("Cannot delete environment folder " + env_dir->string() +
                    ": it is a symbolic link");
    }
    if (status.type() != fs::file_type::directory) {
      throw IoError("[Errno 20] Not a directory: '" + env_dir->string() + "'");
    }
    // remove_all removes links themselves and never follows them.
    fs::remove_all(*env_dir, ec);
    if (ec) throw_io_error(ec, *env_dir);
  } catch (const std::exception& e) {
    logger()->error("Error deleting environment {}: {}", env_id, e.what());
    throw;
  }
  logger()->info("Environment {} deleted successfully", env_id);
  return true;
}

}  // namespace vornelle
