// Shared JDK provisioning: each JDK build is downloaded and extracted once into
// resources/jdk/{jdk_id}/ and shared by every environment that uses it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"
#include "core/paths.h"
#include "services/environment_service.h"
#include "utils/archive.h"
#include "utils/download.h"
#include "utils/file_search.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "services.environment_service";
const std::vector<std::string> kJavaNames = {"java", "java.exe"};
// Extractions run in a folder of this prefix inside the shared JDK folder and
// move into place only when complete, so a killed extraction never looks
// like an extracted JDK.
constexpr const char* kStagingPrefix = ".staging-";

std::shared_ptr<spdlog::logger> logger() { return log::channel(kChannel); }

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The local registry's "jdk" entry for the id; nothing when the file is
// missing, unreadable, unparsable or without the id.
std::optional<Json> registered_jdk_entry(const std::string& jdk_id) {
  try {
    const Json registry = read_json_file(local_resources_path());
    if (!registry.is_object()) return std::nullopt;
    const auto jdk = registry.find("jdk");
    if (jdk == registry.end() || !jdk->is_object()) return std::nullopt;
    const auto entry = jdk->find(jdk_id);
    if (entry == jdk->end()) return std::nullopt;
    return *entry;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> registered_extracted_dir(const std::string& jdk_id) {
  const auto entry = registered_jdk_entry(jdk_id);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto it = entry->find("extracted_dir");
  if (it == entry->end() || !it->is_string()) return std::nullopt;
  const std::string name = it->get<std::string>();
  if (!is_plain_name(name)) return std::nullopt;
  return name;
}

std::string plain_name_or_empty(const std::optional<std::string>& name) {
  return (name && is_plain_name(*name)) ? *name : std::string();
}

// Removes staging folders that a stopped extraction left behind.
void remove_leftover_staging(const fs::path& shared_jdk_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(shared_jdk_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagingPrefix, 0) == 0) {
      std::error_code remove_ec;
      fs::remove_all(it->path(), remove_ec);
    }
  }
}

fs::path new_staging_dir(const fs::path& shared_jdk_dir) {
  static std::atomic<unsigned> counter{0};
  return shared_jdk_dir /
         (std::string(kStagingPrefix) + std::to_string(::getpid()) + "-" +
          std::to_string(counter.fetch_add(1)));
}

// Puts the staged `entry` in the place of the existing `destination` and the
// old one in the place of `entry`, inside the staging folder. Where the file
// system cannot exchange two names in one step, the old entry is renamed into
// the staging folder first: for a moment nothing stands under the name, but
// never a half-deleted build.
void exchange_with_staged(const fs::path& entry, const fs::path& destination) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    return;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) throw_io_error(errno, destination);
#endif
  const fs::path aside = entry.parent_path() / ("." + entry.filename().string() + ".replaced");
  std::error_code ec;
  fs::rename(destination, aside, ec);
  if (ec) throw_io_error(ec, destination);
  fs::rename(entry, destination, ec);
  if (ec) throw_io_error(ec, destination);
}

// Moves every top-level entry of `staging` into `target`, then removes
// `staging` with the entries it replaced. A build folder that environments
// use is replaced in one step and deleted only once it is out of place, so a
// process killed meanwhile leaves the old or the new build whole, and the
// rest in a staging folder that the next provisioning removes.
void move_staged_entries(const fs::path& staging, const fs::path& target) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(staging)) entries.push_back(entry.path());
  for (const auto& entry : entries) {
    const fs::path destination = target / entry.filename();
    std::error_code ec;
    if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
      exchange_with_staged(entry, destination);
      continue;
    }
    fs::rename(entry, destination, ec);
    if (ec) throw_io_error(ec, destination);
  }
  std::error_code ec;
  fs::remove_all(staging, ec);
}

}  // namespace

bool EnvironmentService::_is_valid_archive(const fs::path& archive_path) {
  return is_valid_archive(archive_path);
}

std::optional<std::string> EnvironmentService::_get_archive_root_dir(
    const fs::path& archive_path) {
  return get_archive_root_dir(archive_path);
}

bool EnvironmentService::verify_extracted_jdk_is_valid(const fs::path& folder) {
  return find_file_in_directory(folder, kJavaNames).has_value();
}

bool EnvironmentService::check_if_jdk_already_extracted(const fs::path& shared_jdk_dir,
                                                        const std::string&) {
  return path_exists(shared_jdk_dir) && is_folder(shared_jdk_dir) &&
         verify_extracted_jdk_is_valid(shared_jdk_dir);
}

fs::path EnvironmentService::determine_jdk_archive_path_from_url(const std::string& jdk_id,
                                                                  const std::string& url) {
  auto ends_with = [&](const std::string& suffix) {
    return url.size() >= suffix.size() &&
           url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends_with(".tar.gz")) return jdk_resources_dir() / (jdk_id + ".tar.gz");
  if (ends_with(".tgz")) return jdk_resources_dir() / (jdk_id + ".tgz");
  return jdk_resources_dir() / (jdk_id + ".zip");
}

std::pair<fs::path, Json> EnvironmentService::download_jdk_from_remote_resources(
    const std::string& jdk_id) {
  const fs::path remote = remote_resources_path();
  if (!path_exists(remote)) throw Error("Remote resources not available, cannot download JDK " + jdk_id);
  const Json catalog = read_json_file(remote);
  Json jdks = Json::object();
  if (catalog.is_object() && catalog.contains("jdk")) jdks = catalog["jdk"];
  if (!jdks.is_object() || !jdks.contains(jdk_id)) {
    throw Error("JDK " + jdk_id + " not found in remote resources");
  }
  const Json entry = jdks[jdk_id];
  Json url_value;
  if (entry.is_object()) {
    url_value = entry.contains("url") ? entry["url"] : entry.value("description", Json());
  }
  if (!url_value.is_string() || url_value.get<std::string>().empty()) {
    throw Error("No download URL found for JDK " + jdk_id);
  }
  const std::string url = url_value.get<std::string>();
  const fs::path archive_path = determine_jdk_archive_path_from_url(jdk_id, url);
  download_file(url, archive_path);

  const std::string root = plain_name_or_empty(_get_archive_root_dir(archive_path));
  Json registered = entry;
  if (!root.empty()) registered["extracted_dir"] = root;
  add_jdk_to_local_resources(jdk_id, registered);
  return {archive_path, entry};
}

fs::path EnvironmentService::ensure_jdk_available(const std::string& jdk_id) {
  make_directories(jdk_resources_dir());
  std::optional<fs::path> found;
  for (const char* suffix : {".zip", ".tar.gz", ".tgz"}) {
    const fs::path candidate = jdk_resources_dir() / (jdk_id + suffix);
    if (path_exists(candidate)) {
      found = candidate;
      break;
    }
  }
  if (found && !_is_valid_archive(*found)) {
    logger()->warn("JDK archive {} is corrupted, removing and re-downloading...", found->string());
    std::error_code ec;
    fs::remove(*found, ec);
    found.reset();
  }
  if (!found) {
    logger()->info("JDK {} not found, downloading...", jdk_id);
    found = download_jdk_from_remote_resources(jdk_id).first;
  }
  return *found;
}

void EnvironmentService::delete_jdk_archive_after_extraction(const fs::path& archive_path) {
  std::error_code ec;
  if (fs::remove(archive_path, ec) && !ec) {
    logger()->info("Deleted JDK archive {} after extraction", archive_path.string());
  } else {
    const std::string reason =
        ec ? ec.message() : std::string("[Errno 2] No such file or directory: '") +
                                archive_path.string() + "'";
    logger()->warn("Could not delete JDK archive {}: {}", archive_path.string(), reason);
  }
}

void EnvironmentService::extract_jdk_to_shared_location(const fs::path& archive_path,
                                                        const fs::path& shared_jdk_dir) {
  make_directories(shared_jdk_dir);
  const fs::path staging = new_staging_dir(shared_jdk_dir);
  try {
    extract_zip_file(archive_path, staging);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
  delete_jdk_archive_after_extraction(archive_path);
  if (!verify_extracted_jdk_is_valid(staging)) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw InvalidValueError("JDK extraction failed - java executable not found in " +
                            shared_jdk_dir.string());
  }
  move_staged_entries(staging, shared_jdk_dir);
}

fs::path EnvironmentService::ensure_jdk_extracted_to_shared_location(const std::string& jdk_id) {
  make_directories(jdk_resources_dir());
  if (!is_plain_name(jdk_id)) {
    throw Error("Invalid JDK id '" + jdk_id + "': it must be a single plain name");
  }
  const fs::path shared_jdk_dir = jdk_resources_dir() / jdk_id;
  // One provisioning of a JDK at a time: the archive name and the shared
  // folder depend on the id alone.
  auto lock = lock_file(shared_jdk_dir);
  remove_leftover_staging(shared_jdk_dir);

  const bool registered = registered_jdk_entry(jdk_id).has_value();
  if (registered && check_if_jdk_already_extracted(shared_jdk_dir, jdk_id)) {
    logger()->info("JDK {} already extracted at {}", jdk_id, shared_jdk_dir.string());
    if (const auto name = registered_extracted_dir(jdk_id); name && !name->empty()) {
      const fs::path build_dir = shared_jdk_dir / *name;
      if (path_exists(build_dir) && verify_extracted_jdk_is_valid(build_dir)) {
        logger()->info("JDK {} using registered build at {}", jdk_id, build_dir.string());
        return build_dir;
      }
    }
    return shared_jdk_dir;
  }

  logger()->info("JDK {} needs download or extraction (registered={})...", jdk_id,
                 registered ? "True" : "False");
  const fs::path archive_path = ensure_jdk_available(jdk_id);
  const std::string root = plain_name_or_empty(_get_archive_root_dir(archive_path));
  extract_jdk_to_shared_location(archive_path, shared_jdk_dir);
  if (!root.empty()) {
    const fs::path build_dir = shared_jdk_dir / root;
    if (path_exists(build_dir) && verify_extracted_jdk_is_valid(build_dir)) {
      logger()->info("JDK {} new build extracted to {}", jdk_id, build_dir.string());
      return build_dir;
    }
  }
  logger()->info("JDK {} successfully extracted to shared location {}", jdk_id,
                 shared_jdk_dir.string());
  return shared_jdk_dir;
}

fs::path EnvironmentService::find_java_executable_in_shared_jdk(const fs::path& folder) {
  const auto found = find_file_in_directory(folder, kJavaNames);
  if (!found) {
    throw InvalidValueError("Java executable not found in shared JDK at " + folder.string());
  }
  return *found;
}

fs::path EnvironmentService::resolve_java_home_from_executable(const fs::path& java_executable) {
  const fs::path resolved = resolve_path(java_executable);
  const fs::path java_home = resolved.parent_path().parent_path();
  std::error_code ec;
  if (fs::symlink_status(java_home / "bin" / resolved.filename(), ec).type() ==
      fs::file_type::not_found) {
    throw InvalidValueError("Invalid Java home structure: " + java_home.string());
  }
  return java_home;
}

JvmSetup EnvironmentService::setup_jvm_for_environment(const std::string& env_id,
                                                       const std::string& jdk_id) {
  JvmSetup setup;
  setup.jdk_dir = ensure_jdk_extracted_to_shared_location(jdk_id);
  setup.java_executable = find_java_executable_in_shared_jdk(setup.jdk_dir);
  setup.java_home = resolve_java_home_from_executable(setup.java_executable);
  logger()->info("JVM setup complete for environment {} with JDK {}, JAVA_HOME: {}", env_id,
                 jdk_id, setup.java_home.string());
  return setup;
}

}  // namespace vornelle
