// Total physical memory of the machine, found once per process.
//
// A probe chosen by the operating system asks the system for the amount; when
// it fails, or when the operating system has no probe, a fixed 8 GiB takes its
// place. Every record of this module goes to the root channel at WARNING.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/subprocess.h"

namespace vornelle {

// Runs a program from an argument list (the signature of run_process).
using ProcessRunner =
    std::function<ProcessOutput(const std::vector<std::string>&, std::chrono::milliseconds)>;

// A way of asking the system for its total physical memory.
class MemoryStrategy {
 public:
  virtual ~MemoryStrategy() = default;
  // The total physical memory in bytes. Throws MemorySystemNotFound with the
  // failure text when the system cannot tell (the fallback probe never fails).
  virtual std::uint64_t get_total_memory() = 0;
};

// macOS: "sysctl -n hw.memsize", run directly with a 5-second time-out.
// Failures read "macOS memory detection failed: {detail}".
class DarwinMemoryStrategy : public MemoryStrategy {
 public:
  explicit DarwinMemoryStrategy(ProcessRunner runner = run_process);
  std::uint64_t get_total_memory() override;

 private:
  ProcessRunner runner_;
};

// Linux: the "MemTotal:" line of /proc/meminfo (KiB). Failures read
// "Linux memory detection failed: {detail}".
class LinuxMemoryStrategy : public MemoryStrategy {
 public:
  explicit LinuxMemoryStrategy(std::filesystem::path meminfo_path = "/proc/meminfo");
  std::uint64_t get_total_memory() override;

 private:
  std::filesystem::path meminfo_path_;
};

// Windows: GlobalMemoryStatusEx. Failures read "Windows memory detection
// failed: {detail}"; on other systems the function cannot be called at all.
class WindowsMemoryStrategy : public MemoryStrategy {
 public:
  std::uint64_t get_total_memory() override;
};

// A fixed size. Logs WARNING "Using fallback memory size: {size}GB" on every
// call and never fails.
class DefaultMemoryStrategy : public MemoryStrategy {
 public:
  // `size_gb` GiB, that is size_gb × 1024³ bytes.
  explicit DefaultMemoryStrategy(double size_gb = 8);
  std::uint64_t get_total_memory() override;

 private:
  std::uint64_t fallback_size_;
};

// What probe selection reads from the machine. Tests install their own with
// ScopedMemoryPlatform.
struct MemoryPlatform {
  std::string system_name;             // the kernel's name as reported: "Linux", "Darwin", ...
  std::filesystem::path meminfo_path;  // read by the Linux probe
  ProcessRunner run_process;           // runs sysctl for the macOS probe
};

// The running machine's platform facts.
MemoryPlatform real_memory_platform();

// Replaces the platform facts for the whole process while it lives (tests).
// Not nestable across threads; one at a time.
class ScopedMemoryPlatform {
 public:
  explicit ScopedMemoryPlatform(MemoryPlatform platform);
  ~ScopedMemoryPlatform();
  ScopedMemoryPlatform(const ScopedMemoryPlatform&) = delete;
  ScopedMemoryPlatform& operator=(const ScopedMemoryPlatform&) = delete;

 private:
  std::shared_ptr<const MemoryPlatform> previous_;
};

// A new probe for the running operating system: "darwin", "linux", "windows"
// or "win" (lower-cased); any other name logs WARNING "Unsupported operating
// system '{system}'. Using default memory strategy" and gives the fallback
// probe. Never fails. Thread-safe.
std::unique_ptr<MemoryStrategy> get_memory_strategy();

// The total physical memory in bytes, probed on the first call and cached for
// the life of the process. A failed probe logs its failure text and falls back
// to 8 GiB, which is cached as well. Never fails. Thread-safe: overlapping
// first calls may each probe; the cache holds one complete value.
std::uint64_t get_total_memory();

// Test seam for the process-wide cache: nothing empties it, a value fills it
// as if it had been probed.
void set_total_memory_cache_for_testing(std::optional<std::uint64_t> bytes);

}  // namespace vornelle
