/*
 * Walks the tree below a JMeter folder and stops at the first folder whose "bin" child holds a
 * launcher, giving back that "bin" path, or nothing.
 */
#include "utils/jmeter_distribution.h"

#include <system_error>

#include "utils/file_search.h"

namespace vornelle {
namespace fs = std::filesystem;

std::optional<fs::path> find_jmeter_bin_dir(const fs::path& jmeter_dir) {
  std::optional<fs::path> found;
  walk_folders(jmeter_dir, [&found](const fs::path& folder) {
    const fs::path bin = folder / "bin";
    std::error_code ec;
    if (!fs::is_directory(bin, ec)) return true;
    for (const char* launcher : {"jmeter.sh", "jmeter.bat"}) {
      // symlink_status counts a launcher that is a dangling link as present.
      if (fs::exists(fs::symlink_status(bin / launcher, ec))) {
        found = bin;
        return false;
      }
    }
    return true;
  });
  return found;
}

}  // namespace vornelle
