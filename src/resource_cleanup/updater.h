// Forgets changed ids in the local registry so they are downloaded afresh.
#pragma once

#include <filesystem>
#include <vector>

#include "core/json_file.h"
#include "resource_cleanup/models.h"

namespace vornelle::resource_cleanup {

// Logs to "resource_cleanup.updater". Holds nothing; thread-safe.
class LocalResourcesUpdater {
 public:
  // Removes the registry entry of every change (its "jdk" entry when both the
  // new snapshot and the registry list the id under "jdk", else its "jmeter"
  // entry when both list it there) and writes the registry back atomically, holding the
  // file's lock for the whole read-modify-write. Gives true when there were no
  // changes or the registry was rewritten; false, after a WARNING (missing
  // file) or an ERROR record "Failed to update local_resources.json: {error}",
  // when the registry is missing or cannot be read, parsed or written. Never
  // throws.
  bool update_build_numbers(const std::filesystem::path& registry_path,
                            const std::vector<ResourceChange>& changes,
                            const Json& new_snapshot) const;

 private:
  void remove_resource_entry(Json& registry, const Json& new_snapshot,
                             const ResourceChange& change) const;
};

}  // namespace vornelle::resource_cleanup
