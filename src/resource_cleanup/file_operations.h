// Deletions that report instead of failing.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace vornelle::resource_cleanup {

// (success, message) of one deletion.
using DeletionOutcome = std::pair<bool, std::string>;

// Logs to "resource_cleanup.file_operations". Never throws; thread-safe.
// {name} below is the path's last component. Existence is tested through
// symbolic links, so a dangling link counts as already deleted.
class FileSystemCleaner {
 public:
  // Removes one file (or link). Gives (true, "File not found: {name} (already
  // deleted)") when nothing is there, (true, "Deleted file {name}") after
  // removing it, (false, "Permission denied deleting file: {name}") when the
  // system refuses for lack of permission (also logged as WARNING), and
  // (false, "Error deleting file {name}: {error}") on any other failure, a
  // folder included (also logged as ERROR).
  static DeletionOutcome delete_file_safely(const std::filesystem::path& path);

  // Removes a folder with all its content; the same outcomes with "Directory
  // not found: {name} (already deleted)", "Deleted directory {name}",
  // "Permission denied deleting directory: {name}" and "Error deleting
  // directory {name}: {error}".
  static DeletionOutcome delete_directory_safely(const std::filesystem::path& path);
};

}  // namespace vornelle::resource_cleanup
