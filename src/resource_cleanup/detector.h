// Finds the catalog ids whose build number changed between two catalogs.
#pragma once

#include <string>
#include <vector>

#include "core/json_file.h"
#include "resource_cleanup/models.h"

namespace vornelle::resource_cleanup {

// Logs to "resource_cleanup.detector". Holds nothing; thread-safe.
class ResourceChangeDetector {
 public:
  // The changed JDK ids (member "jdk") followed by the changed JMeter ids
  // ("jmeter"), each in the new snapshot's order. An id changes when both
  // snapshots hold a non-empty "build-number" for it and the two differ as
  // JSON values ("101" and 101 differ). Ids only in one snapshot, and old
  // entries that are empty values, give no change. Throws Error when a
  // snapshot, a present member or a compared entry is not a JSON object.
  std::vector<ResourceChange> detect_changes(const Json& old_snapshot,
                                             const Json& new_snapshot) const;

 private:
  std::vector<ResourceChange> detect_resource_changes(const Json& old_snapshot,
                                                      const Json& new_snapshot,
                                                      const std::string& member,
                                                      const std::string& label) const;
};

}  // namespace vornelle::resource_cleanup
