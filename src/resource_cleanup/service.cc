#include "resource_cleanup/service.h"

#include <string>
#include <system_error>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/settings.h"

namespace vornelle::resource_cleanup {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "resource_cleanup.service";

bool lists(const Json& snapshot, const char* member, const std::string& id) {
  if (!snapshot.is_object()) return false;
  const auto found = snapshot.find(member);
  return found != snapshot.end() && found->is_object() && found->contains(id);
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

}  // namespace

ResourceCleanupService::ResourceCleanupService(fs::path resources_dir)
    : resources_dir_(std::move(resources_dir)) {}

std::vector<CleanupResult> ResourceCleanupService::cleanup_and_update(
    const Json& old_snapshot, const Json& new_snapshot, const fs::path& registry_path) {
  auto logger = log::channel(kChannel);
  const std::vector<ResourceChange> changes = detector_.detect_changes(old_snapshot, new_snapshot);
  if (changes.empty()) {
    logger->info("No resource version changes detected");
    return {};
  }
  logger->info("Detected {} resource changes", changes.size());
  std::vector<CleanupResult> results;
  results.reserve(changes.size());
  for (const ResourceChange& change : changes) {
    results.push_back(cleanup_resource(change, new_snapshot));
  }
  // Entries go even when an archive could not be deleted: a registry that no
  // longer lists the id makes the next use download the new build, which
  // replaces the stale file.
  if (!updater_.update_build_numbers(registry_path, changes, new_snapshot)) {
    logger->warn("Failed to update local_resources.json");
  }
  return results;
}

CleanupResult ResourceCleanupService::cleanup_resource(const ResourceChange& change,
                                                       const Json& new_snapshot) {
  const CleanupStrategy* strategy = nullptr;
  const char* type = nullptr;
  if (lists(new_snapshot, "jdk", change.resource_id)) {
    strategy = &jdk_strategy_;
    type = "JDK";
  } else if (lists(new_snapshot, "jmeter", change.resource_id)) {
    strategy = &jmeter_strategy_;
    type = "JMeter";
  } else {
    const std::string message = "Unknown resource type for " + change.resource_id;
    log::channel(kChannel)->warn("{}", message);
    return CleanupResult{change.resource_id, false, message};
  }
  log::channel(kChannel)->info("Cleaning up {} resource: {}", type, change.to_string());
  const auto [success, messages] = strategy->cleanup(change.resource_id, resources_dir_);
  return CleanupResult{change.resource_id, success, join(messages, "; ")};
}

std::vector<CleanupResult> cleanup_outdated_resources(const Json& old_snapshot,
                                                      const Json& new_snapshot,
                                                      const fs::path& resources_dir,
                                                      const fs::path& registry_path) {
  ResourceCleanupService service(resources_dir);
  return service.cleanup_and_update(old_snapshot, new_snapshot, registry_path);
}

void perform_cleanup_and_update(const Json& old_snapshot, const Json& new_snapshot) {
  auto logger = log::root();
  try {
    const fs::path resources_dir = current_settings().working_directory / "resources";
    const fs::path registry_path = resources_dir / "local_resources.json";
    std::error_code ec;
    if (!fs::exists(registry_path, ec)) {
      logger->info("local_resources.json not found, skipping cleanup");
      return;
    }
    logger->info("Checking for resource version changes...");
    const std::vector<CleanupResult> results =
        cleanup_outdated_resources(old_snapshot, new_snapshot, resources_dir, registry_path);
    if (results.empty()) {
      logger->info("No resource version changes detected");
      return;
    }
    logger->info("Cleanup completed: {} resources processed", results.size());
    for (const CleanupResult& result : results) {
      if (result.success) {
        logger->info("[SUCCESS] {}: {}", result.resource_id, result.message);
      } else {
        logger->warn("[FAILED] {}: {}", result.resource_id, result.message);
      }
    }
  } catch (...) {
    logger->error("Cleanup routine failed: {}", error_text(std::current_exception()));
  }
}

}  // namespace vornelle::resource_cleanup
