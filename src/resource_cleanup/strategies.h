// Which cached archives belong to a changed id, per resource type.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "resource_cleanup/file_operations.h"

namespace vornelle::resource_cleanup {

// Logs to "resource_cleanup.strategies". Holds no state beyond its cleaner;
// thread-safe.
class CleanupStrategy {
 public:
  CleanupStrategy() = default;
  virtual ~CleanupStrategy() = default;

  // The cached archives of `resource_id` under the resources folder that
  // exist, in deletion order. An id that is not a plain name (core/paths.h)
  // has none.
  virtual std::vector<std::filesystem::path> get_cache_files(
      const std::string& resource_id, const std::filesystem::path& resources_dir) const = 0;

  // Deletes every cache file (folders as whole trees), trying each even after
  // a failure. Gives (true, {"No cache files for {resource_id}"}) when there
  // are none, else (every deletion succeeded, their messages in order).
  // Never throws.
  std::pair<bool, std::vector<std::string>> cleanup(
      const std::string& resource_id, const std::filesystem::path& resources_dir) const;

 protected:
  FileSystemCleaner cleaner_;
};

// jdk/{id}.zip, jdk/{id}.tar.gz, jdk/{id}.tgz. The shared JDK folder jdk/{id}/
// is never a cache file: environments keep running on the old build.
class JdkCleanupStrategy : public CleanupStrategy {
 public:
  std::vector<std::filesystem::path> get_cache_files(
      const std::string& resource_id, const std::filesystem::path& resources_dir) const override;
};

// jmeter/{id}.zip only, the one form in which bundles are cached.
class JMeterCleanupStrategy : public CleanupStrategy {
 public:
  std::vector<std::filesystem::path> get_cache_files(
      const std::string& resource_id, const std::filesystem::path& resources_dir) const override;
};

}  // namespace vornelle::resource_cleanup
