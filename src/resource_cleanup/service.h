// Cleanup of cached archives whose catalog build number changed.
//
// When a newly fetched catalog gives a JDK or a JMeter bundle another
// "build-number" than the catalog cached before it, the cached archive of that
// id is stale: it is deleted and the id removed from the local registry, so the
// next operation that needs it downloads the new build. Extracted JDK folders
// and environments are never touched.
#pragma once

#include <filesystem>
#include <vector>

#include "core/json_file.h"
#include "resource_cleanup/detector.h"
#include "resource_cleanup/models.h"
#include "resource_cleanup/strategies.h"
#include "resource_cleanup/updater.h"

namespace vornelle::resource_cleanup {

// One cleanup run over one resources folder. Logs to
// "resource_cleanup.service". Make one per run; not shared between threads.
class ResourceCleanupService {
 public:
  explicit ResourceCleanupService(std::filesystem::path resources_dir);

  // Detects the changes between the snapshots; when there are none, logs
  // "No resource version changes detected" and returns nothing without
  // touching the registry. Otherwise deletes the cached archives of each
  // change, then removes every changed id from the registry at `registry_path`
  // whatever the deletions gave (WARNING "Failed to update
  // local_resources.json" when that fails), and returns one result per change
  // in order. Throws Error when a snapshot has the wrong shape.
  std::vector<CleanupResult> cleanup_and_update(const Json& old_snapshot, const Json& new_snapshot,
                                                const std::filesystem::path& registry_path);

 private:
  CleanupResult cleanup_resource(const ResourceChange& change, const Json& new_snapshot);

  std::filesystem::path resources_dir_;
  ResourceChangeDetector detector_;
  JdkCleanupStrategy jdk_strategy_;
  JMeterCleanupStrategy jmeter_strategy_;
  LocalResourcesUpdater updater_;
};

// The subsystem's entry: a fresh ResourceCleanupService for `resources_dir`
// and its cleanup_and_update.
std::vector<CleanupResult> cleanup_outdated_resources(const Json& old_snapshot,
                                                      const Json& new_snapshot,
                                                      const std::filesystem::path& resources_dir,
                                                      const std::filesystem::path& registry_path);

// The trigger run before a newly fetched catalog replaces the cache: runs the
// cleanup on {working_directory}/resources (core/settings.h) and its
// local_resources.json, and reports each result on the root channel ("[SUCCESS]
// {id}: {message}" as INFO, "[FAILED] {id}: {message}" as WARNING). Skipped,
// with INFO "local_resources.json not found, skipping cleanup", when the
// registry does not exist. Never throws: any failure is logged as ERROR
// "Cleanup routine failed: {error}" and the caller carries on.
void perform_cleanup_and_update(const Json& old_snapshot, const Json& new_snapshot);

}  // namespace vornelle::resource_cleanup
