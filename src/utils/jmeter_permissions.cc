#include "utils/jmeter_permissions.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/exceptions.h"
#include "core/logging.h"
#include "utils/file_search.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kExecuteBits = S_IXUSR | S_IXGRP | S_IXOTH;

// stat() and chmod() both follow a symbolic link, so a launcher that is a
// link gets the bits on the file it names.
void add_execute_bits(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_io_error(errno, path);
  if (::chmod(path.c_str(), (st.st_mode & 07777) | kExecuteBits) != 0) {
    throw_io_error(errno, path);
  }
}

}  // namespace

void fix_jmeter_permissions(const fs::path& folder) {
  try {
    for (const fs::path& file_path : find_all_files_in_directory(folder, JMETER_EXECUTABLES)) {
      try {
        add_execute_bits(file_path);
      } catch (...) {
        const std::string text = "Could not set execute permissions for " + file_path.string() +
                                 ": " + error_text(std::current_exception());
        log::root()->warn("{}", text);
        throw Error(text);
      }
      log::root()->info("Set execute permissions for {}", file_path.string());
    }

    // Each folder's "bin" gets its bits before the walk goes down into it,
    // so a "bin" that could not be searched before can be walked.
    walk_folders(folder, [](const fs::path& dir) {
      const fs::path bin_dir = dir / "bin";
      std::error_code ec;
      if (!fs::is_directory(bin_dir, ec)) return true;
      try {
        add_execute_bits(bin_dir);
      } catch (...) {
        log::root()->error("Could not set execute permissions for bin directory {}: {}",
                           bin_dir.string(), error_text(std::current_exception()));
        throw;
      }
      log::root()->info("Set execute permissions for bin directory {}", bin_dir.string());
      return true;
    });
  } catch (...) {
    const std::string text =
        "Error fixing JMeter permissions: " + error_text(std::current_exception());
    log::root()->error("{}", text);
    throw JMeterPermissionError(text);
  }
}

}  // namespace vornelle
