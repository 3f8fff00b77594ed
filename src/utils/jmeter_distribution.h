// What the system expects of an extracted JMeter bundle.
#pragma once

#include <filesystem>
#include <optional>

namespace vornelle {

// The first folder named "bin" holding an entry "jmeter.sh" or "jmeter.bat",
// found by walking `jmeter_dir` top-down (each folder before the folders inside
// it, siblings in listing order, symbolic links to folders not entered,
// unreadable folders skipped) and looking at each folder's "bin" child.
// Nothing when no such folder exists or `jmeter_dir` is missing. Thread-safe.
std::optional<std::filesystem::path> find_jmeter_bin_dir(const std::filesystem::path& jmeter_dir);

}  // namespace vornelle
