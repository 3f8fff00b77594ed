#include "resource_cleanup/strategies.h"

#include <initializer_list>
#include <system_error>

#include "core/logging.h"
#include "core/paths.h"

namespace vornelle::resource_cleanup {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "resource_cleanup.strategies";

std::vector<fs::path> existing_archives(const std::string& resource_id, const fs::path& folder,
                                        std::initializer_list<const char*> extensions) {
  std::vector<fs::path> found;
  if (!is_plain_name(resource_id)) return found;
  for (const char* extension : extensions) {
    const fs::path candidate = folder / (resource_id + extension);
    std::error_code ec;
    if (fs::exists(candidate, ec)) found.push_back(candidate);
  }
  return found;
}

}  // namespace

std::pair<bool, std::vector<std::string>> CleanupStrategy::cleanup(
    const std::string& resource_id, const fs::path& resources_dir) const {
  const std::vector<fs::path> files = get_cache_files(resource_id, resources_dir);
  if (files.empty()) {
    log::channel(kChannel)->info("No cache files found for {}", resource_id);
    return {true, {"No cache files for " + resource_id}};
  }
  bool success = true;
  std::vector<std::string> messages;
  for (const fs::path& file : files) {
    std::error_code ec;
    const DeletionOutcome outcome = fs::is_directory(file, ec)
                                        ? cleaner_.delete_directory_safely(file)
                                        : cleaner_.delete_file_safely(file);
    success = success && outcome.first;
    messages.push_back(outcome.second);
  }
  return {success, messages};
}

std::vector<fs::path> JdkCleanupStrategy::get_cache_files(const std::string& resource_id,
                                                          const fs::path& resources_dir) const {
  return existing_archives(resource_id, resources_dir / "jdk", {".zip", ".tar.gz", ".tgz"});
}

std::vector<fs::path> JMeterCleanupStrategy::get_cache_files(const std::string& resource_id,
                                                             const fs::path& resources_dir) const {
  return existing_archives(resource_id, resources_dir / "jmeter", {".zip"});
}

}  // namespace vornelle::resource_cleanup
