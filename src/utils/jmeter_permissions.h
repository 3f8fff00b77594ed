// Execute permission for JMeter's launchers and every "bin" folder, added
// after each extraction on macOS and Linux (archives, zips above all, do not
// reliably carry the bits).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vornelle {

// The launcher file names that receive execute permission, compared exactly
// (letter case included).
inline const std::vector<std::string> JMETER_EXECUTABLES = {
    "jmeter", "jmeter.sh", "jmeter.bat", "jmeter-server", "jmeter-server.sh", "jmeter-server.bat"};

// Adds the execute bits for user, group and others (never removing a bit) to
// every file under `folder` named one of JMETER_EXECUTABLES, in the order of
// the all-files search (symbolic links to folders not entered, a link to a
// file followed), then to every folder named "bin" at any depth below
// `folder`. Logs each change at INFO on the root channel.
//
// Stops at the first failure and throws JMeterPermissionError
// "Error fixing JMeter permissions: {e}", where {e} is "Could not set execute
// permissions for {file_path}: {os error}" for a launcher and the operating
// system's error text for a "bin" folder. Safe to call from several threads;
// concurrent calls on one folder only add the same bits.
void fix_jmeter_permissions(const std::filesystem::path& folder);

}  // namespace vornelle
