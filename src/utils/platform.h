// The machine's operating system and architecture in catalog vocabulary, and
// the filter that narrows a catalog's JDKs to the ones that fit the machine.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_file.h"
#include "core/subprocess.h"

namespace vornelle {

struct SystemInfo {
  std::string os;       // "win", "macos", "linux" or the lower-cased OS name
  std::string arch;     // "x64", "x86", "arm64" or the lower-cased machine type
  std::string system;   // the OS name as reported, lower-cased
  std::string machine;  // the machine type as reported, lower-cased, after the Apple-silicon probe

  bool operator==(const SystemInfo&) const = default;
};

// What platform identification asks of the machine. The real probes read
// uname (the OS name and machine type; "windows" and PROCESSOR_ARCHITECTURE on
// Windows) and run programs with core/subprocess.h run_process.
struct PlatformProbes {
  std::function<std::string()> os_name;
  std::function<std::string()> machine_type;
  std::function<ProcessOutput(const std::vector<std::string>& argv,
                              std::chrono::milliseconds timeout)>
      run_process;
};

// The probes that ask the real machine.
PlatformProbes real_platform_probes();

// Replaces the probes for the whole process while it lives (request threads of
// an in-process server included), so tests can pose as any platform. Not
// nestable across threads: one override at a time.
class ScopedPlatformProbes {
 public:
  explicit ScopedPlatformProbes(PlatformProbes probes);
  ~ScopedPlatformProbes();
  ScopedPlatformProbes(const ScopedPlatformProbes&) = delete;
  ScopedPlatformProbes& operator=(const ScopedPlatformProbes&) = delete;

 private:
  std::optional<PlatformProbes> previous_;
};

// Identifies the platform afresh at each call. On darwin it runs
// `sysctl -n machdep.cpu.brand_string` (5 s at most): a brand containing
// "Apple M" makes the machine "arm64" even under x86_64 translation. Failures
// of that probe are ignored; never throws for them. Thread-safe.
SystemInfo get_system_info();

// True when the JDK id fits the system. Ids not of the form
// {provider}-jdk{major}-{os}-{arch} (the arch part may hold one "-") fit every
// system; otherwise the OS and arch parts must be ones the system accepts,
// compared exactly and case-sensitively. `system` is identified when absent.
bool is_jdk_compatible_with_system(const std::string& jdk_id,
                                   const std::optional<SystemInfo>& system = std::nullopt);

// A deep copy of `document` whose "jdk" holds only the fitting entries, in
// order and at its old position, plus "system_filter" {"applied": true,
// "total_jdks", "compatible_jdks"} (appended, or replacing an existing one in
// place). A document without a "jdk" member comes back unchanged. Throws
// Error when "jdk" is not an object. `system` is identified when absent.
Json filter_jdk_resources_by_system(const Json& document,
                                    const std::optional<SystemInfo>& system = std::nullopt);

}  // namespace vornelle
