#include "resource_cleanup/updater.h"

#include <system_error>

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"

namespace vornelle::resource_cleanup {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "resource_cleanup.updater";

// True when document[member] is an object that holds `id`.
bool lists(const Json& document, const char* member, const std::string& id) {
  if (!document.is_object()) return false;
  const auto found = document.find(member);
  return found != document.end() && found->is_object() && found->contains(id);
}

}  // namespace

bool LocalResourcesUpdater::update_build_numbers(const fs::path& registry_path,
                                                 const std::vector<ResourceChange>& changes,
                                                 const Json& new_snapshot) const {
  auto logger = log::channel(kChannel);
  if (changes.empty()) {
    logger->info("No build number changes to update");
    return true;
  }
  try {
    // Other writers of the registry (JDK provisioning, JMeter registration)
    // take the same lock, so no entry they add is lost to this rewrite.
    const ScopedLock lock = lock_file(registry_path);
    std::error_code ec;
    if (!fs::exists(registry_path, ec)) {
      logger->warn("local_resources.json not found at {}", registry_path.string());
      return false;
    }
    Json registry = read_json_file(registry_path);
    if (!registry.is_object()) throw Error("local_resources.json is not a JSON object");
    for (const ResourceChange& change : changes) {
      remove_resource_entry(registry, new_snapshot, change);
    }
    write_json_file(registry_path, registry);
    logger->info("Removed {} outdated entries from local_resources.json", changes.size());
    return true;
  } catch (...) {
    logger->error("Failed to update local_resources.json: {}",
                  error_text(std::current_exception()));
    return false;
  }
}

void LocalResourcesUpdater::remove_resource_entry(Json& registry, const Json& new_snapshot,
                                                  const ResourceChange& change) const {
  const std::string& id = change.resource_id;
  if (lists(new_snapshot, "jdk", id) && lists(registry, "jdk", id)) {
    registry["jdk"].erase(id);
    log::channel(kChannel)->info("Removed JDK {} from local_resources (files deleted)", id);
  } else if (lists(new_snapshot, "jmeter", id) && lists(registry, "jmeter", id)) {
    registry["jmeter"].erase(id);
    log::channel(kChannel)->info("Removed JMeter {} from local_resources (files deleted)", id);
  }
}

}  // namespace vornelle::resource_cleanup
