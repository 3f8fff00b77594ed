/*
 * Deletes files and folders and returns a (success, message) pair instead of throwing. Both public
 * methods test for existence first, then pass a removal lambda to remove_reporting.
 * remove_reporting turns the lambda's error code into a typed exception, and that exception into a
 * logged failure message. On success the callers log and build their own message.
 */
#include "resource_cleanup/file_operations.h"

#include <cerrno>
#include <functional>
#include <system_error>

#include "core/exceptions.h"
#include "core/logging.h"

namespace vornelle::resource_cleanup {
namespace fs = std::filesystem;
namespace {

constexpr const char* kChannel = "resource_cleanup.file_operations";

// Runs one removal; its OS error becomes the system's IoError kind here, at
// the edge, so the outcome can be decided by kind.
DeletionOutcome remove_reporting(const fs::path& path, const std::string& noun,
                                 const std::function<std::error_code()>& remove) {
  const std::string name = path.filename().string();
  try {
    const std::error_code code = remove();
    // Converting the code here lets the catch below pick out permission failures by type and log
    // them as WARNING rather than ERROR.
    if (code) throw_io_error(code, path);
  } catch (const PermissionDeniedError&) {
    const std::string message = "Permission denied deleting " + noun + ": " + name;
    log::channel(kChannel)->warn("{}", message);
    return {false, message};
  } catch (...) {
    const std::string message =
        "Error deleting " + noun + " " + name + ": " + error_text(std::current_exception());
    log::channel(kChannel)->error("{}", message);
    return {false, message};
  }
  return {true, ""};
}

bool exists_through_links(const fs::path& path) {
  std::error_code ec;
  // fs::exists follows links. Its error_code form does not throw, and any error while testing also
  // gives false.
  return fs::exists(path, ec);
}

}  // namespace

DeletionOutcome FileSystemCleaner::delete_file_safely(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!exists_through_links(path)) return {true, "File not found: " + name + " (already deleted)"};
  auto outcome = remove_reporting(path, "file", [&path] {
    std::error_code ec;
    // fs::remove would quietly take an empty folder too; a file deletion must
    // not.
    if (fs::is_directory(fs::symlink_status(path, ec))) {
      return std::make_error_code(std::errc::is_a_directory);
    }
    if (!fs::remove(path, ec) && !ec) {
      // remove reports false with no error when the entry vanished after the existence test; this
      // turns that case into a failure.
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return ec;
  });
  if (!outcome.first) return outcome;
  log::channel(kChannel)->info("Deleted file: {}", path.string());
  return {true, "Deleted file " + name};
}

DeletionOutcome FileSystemCleaner::delete_directory_safely(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!exists_through_links(path)) {
    return {true, "Directory not found: " + name + " (already deleted)"};
  }
  auto outcome = remove_reporting(path, "directory", [&path] {
    std::error_code ec;
    // remove_all deletes recursively, and it also removes a plain file or a link itself.
    fs::remove_all(path, ec);
    return ec;
  });
  if (!outcome.first) return outcome;
  log::channel(kChannel)->info("Deleted directory: {}", path.string());
  return {true, "Deleted directory " + name};
}

}  // namespace vornelle::resource_cleanup
