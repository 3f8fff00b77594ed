// The machine's operating system and architecture in catalog vocabulary, and
// the filter that narrows a catalog's JDKs to the ones that fit the machine.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json_file.h"

namespace vornelle {

struct SystemInfo {
  std::string os;       // "win", "macos", "linux" or the lower-cased OS name
  std::string arch;     // "x64", "x86", "arm64" or the lower-cased machine type
  std::string system;   // the OS name as reported, lower-cased
  std::string machine;  // the machine type as reported, lower-cased, after the Apple-silicon probe
};

// Identifies the platform afresh (see platform.cc for the seams).
SystemInfo get_system_info();

// True when the JDK id fits the system (ids not of the form
// {provider}-jdk{major}-{os}-{arch} fit every system).
bool is_jdk_compatible_with_system(const std::string& jdk_id,
                                   const std::optional<SystemInfo>& system = std::nullopt);

// A deep copy of `document` whose "jdk" holds only the fitting entries, with a
// "system_filter" block; the document itself when it has no "jdk" member.
// Throws Error when "jdk" is not an object.
Json filter_jdk_resources_by_system(const Json& document,
                                    const std::optional<SystemInfo>& system = std::nullopt);

}  // namespace vornelle
