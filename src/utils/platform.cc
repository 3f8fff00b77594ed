/*
 * Identifies the operating system and architecture through a set of swappable probes and maps them
 * to catalog vocabulary, then uses that to filter JDK catalog entries. The probes are either the
 * real ones or a process-wide override installed by ScopedPlatformProbes; both are reached through
 * one mutex. get_system_info lower-cases the reported OS name and machine type, corrects the
 * machine on darwin through the CPU brand, and maps both to catalog terms. The JDK id tests
 * compare the OS and arch parts of an id against the spellings each system term accepts, and the
 * filter applies that test to every entry of a catalog's "jdk" object.
 */
#include "utils/platform.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <utility>

#include "core/exceptions.h"

namespace vornelle {
namespace {

// Converted to milliseconds where the sysctl probe runs.
constexpr std::chrono::seconds kSysctlTimeout{5};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// Function-local statics are created on first use, so the mutex and override exist before any
// caller touches them.
std::mutex& probes_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The override installed by ScopedPlatformProbes, if any.
std::optional<PlatformProbes>& probe_override() {
  static std::optional<PlatformProbes> probes;
  return probes;
}

// A copy is returned under the lock, so the probes run without holding it, and the copy stays
// usable even if the override is restored meanwhile.
PlatformProbes current_probes() {
  std::lock_guard<std::mutex> lock(probes_mutex());
  if (probe_override()) return *probe_override();
  return real_platform_probes();
}

// A Mac with an Apple M-series CPU reports x86_64 to a process running under
// translation; the CPU brand tells the truth. Any failure keeps `machine`.
bool reports_apple_silicon(const PlatformProbes& probes) {
  try {
    const ProcessOutput output =
        probes.run_process({"sysctl", "-n", "machdep.cpu.brand_string"},
                           std::chrono::duration_cast<std::chrono::milliseconds>(kSysctlTimeout));
    // A nonzero exit status counts as not Apple silicon, whatever the output says.
    return output.exit_status == 0 &&
           trim(output.standard_output).find("Apple M") != std::string::npos;
  } catch (...) {
    return false;
  }
}

// Takes the already lower-cased name, so "Darwin" from uname arrives as "darwin".
std::string os_vocabulary(const std::string& system) {
  if (system == "windows") return "win";
  if (system == "darwin") return "macos";
  return system;  // "linux" stays "linux", like every OS the catalog does not rename
}

std::string arch_vocabulary(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x64";
  if (machine == "i386" || machine == "i686") return "x86";
  if (machine == "arm64" || machine == "aarch64") return "arm64";
  return machine;
}

bool os_part_accepted(const std::string& system_os, const std::string& part) {
  // A system term accepts several spellings in ids: "win" matches "win" or "windows"; an unlisted
  // OS must match the part exactly.
  if (system_os == "win") return part == "win" || part == "windows";
  if (system_os == "macos") return part == "macos" || part == "macosx";
  return part == system_os;
}

bool arch_part_accepted(const std::string& system_arch, const std::string& part) {
  // "amd-x86" is accepted by both x64 and x86 systems.
  if (system_arch == "x64") return part == "x64" || part == "amd64" || part == "amd-x86";
  if (system_arch == "x86") return part == "x86" || part == "i386" || part == "amd-x86";
  if (system_arch == "arm64") return part == "arm64" || part == "aarch64";
  return part == system_arch;
}

}  // namespace

PlatformProbes real_platform_probes() {
  PlatformProbes probes;
#ifdef _WIN32
  probes.os_name = [] { return std::string("Windows"); };
  // Upper-case values are lower-cased later by get_system_info, so they still map through
  // arch_vocabulary.
  probes.machine_type = [] {
    const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
    return std::string(arch ? arch : "");
  };
#else
  probes.os_name = [] {
    // A failing uname gives an empty name, which passes through the vocabulary unchanged as an
    // empty OS.
    utsname info{};
    return ::uname(&info) == 0 ? std::string(info.sysname) : std::string();
  };
  probes.machine_type = [] {
    utsname info{};
    return ::uname(&info) == 0 ? std::string(info.machine) : std::string();
  };
#endif
  probes.run_process = [](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    return vornelle::run_process(argv, timeout);
  };
  return probes;
}

ScopedPlatformProbes::ScopedPlatformProbes(PlatformProbes probes) {
  std::lock_guard<std::mutex> lock(probes_mutex());
  // The previous override, possibly none, is kept so the destructor restores it; overrides nested
  // on one thread therefore unwind in reverse order.
  previous_ = std::exchange(probe_override(), std::move(probes));
}

ScopedPlatformProbes::~ScopedPlatformProbes() {
  std::lock_guard<std::mutex> lock(probes_mutex());
  probe_override() = std::move(previous_);
}

SystemInfo get_system_info() {
  const PlatformProbes probes = current_probes();
  SystemInfo info;
  info.system = lower(probes.os_name());
  info.machine = lower(probes.machine_type());
  // Only darwin runs the sysctl probe; other systems never start a process here.
  if (info.system == "darwin" && reports_apple_silicon(probes)) info.machine = "arm64";
  info.os = os_vocabulary(info.system);
  info.arch = arch_vocabulary(info.machine);
  return info;
}

bool is_jdk_compatible_with_system(const std::string& jdk_id,
                                   const std::optional<SystemInfo>& system) {
  // For "p-jdk17-linux-x64" group 1 is "linux" and group 2 "x64"; "p-jdk17-linux-amd-x86" gives
  // arch "amd-x86" through the optional second segment.
  static const std::regex kJdkId(R"(^[^-]+-jdk\d+-([^-]+)-([^-]+(?:-[^-]+)?)$)");
  std::smatch match;
  if (!std::regex_match(jdk_id, match, kJdkId)) return true;
  // The system is identified only after the id matches, so ids of other forms never trigger the
  // probes.
  const SystemInfo info = system ? *system : get_system_info();
  return os_part_accepted(info.os, match[1].str()) && arch_part_accepted(info.arch, match[2].str());
}

Json filter_jdk_resources_by_system(const Json& document, const std::optional<SystemInfo>& system) {
  // The system is identified once up front, even when the document turns out to have no "jdk"
  // member, and passed to every id test so the probes run at most once per call.
  const SystemInfo info = system ? *system : get_system_info();
  if (!document.is_object() || !document.contains("jdk")) return document;
  const Json& jdks = document["jdk"];
  if (!jdks.is_object()) throw Error("\"jdk\" member is not a JSON object");

  Json kept = Json::object();
  for (const auto& [id, entry] : jdks.items()) {
    if (is_jdk_compatible_with_system(id, info)) kept[id] = entry;
  }
  Json filtered = document;
  filtered["jdk"] = kept;
  Json block = Json::object();
  block["applied"] = true;
  // The total counts every entry, including ids not of the JDK form, which are always kept.
  block["total_jdks"] = jdks.size();
  block["compatible_jdks"] = kept.size();
  filtered["system_filter"] = std::move(block);
  return filtered;
}

}  // namespace vornelle
