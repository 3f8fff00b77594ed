/*
 * Finds the machine's total physical memory by choosing a probe from the reported operating system
 * name, and keeps the first answer for the life of the process. get_total_memory asks
 * get_memory_strategy for a probe, which reads the platform facts in force: a test override
 * installed by ScopedMemoryPlatform, or the real machine's. A MemorySystemNotFound thrown by the
 * probe is logged and replaced by the fallback size. Two pieces of state are shared: the override,
 * guarded by a mutex, and an atomic cache in which zero means nothing is stored.
 */
#include "memory_strategy/memory_strategy.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/exceptions.h"
#include "core/json_file.h"
#include "core/logging.h"

namespace vornelle {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024ull * 1024ull;
constexpr auto kSysctlTimeout = std::chrono::seconds(5);

// Parses a run of decimal digits; nothing for any other text or on overflow.
std::optional<std::uint64_t> parse_whole_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a digit that would push value past the uint64 maximum. With value
    // 1844674407370955161, digit 5 passes and gives the maximum 18446744073709551615; digit 6
    // fails because (max - 6) / 10 is 1844674407370955160.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string trim(const std::string& text) {
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  // Keeps the span from the first to the last non-blank character: "  16\n" gives first 2 and last
  // 3, so substr(2, 2) is "16".
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string reported_system_name() {
#ifdef _WIN32
  return "Windows";
#else
  utsname info{};
  if (::uname(&info) != 0) return "";
  return info.sysname;
#endif
}

// The platform in force: a test's override or the real one. Published whole.
std::mutex platform_mutex;
std::shared_ptr<const MemoryPlatform> platform_override;

std::shared_ptr<const MemoryPlatform> current_platform() {
  {
    std::lock_guard<std::mutex> lock(platform_mutex);
    // The override is copied out while the lock is held. The shared pointer keeps it alive for the
    // caller even if the ScopedMemoryPlatform ends meanwhile.
    if (platform_override) return platform_override;
  }
  return std::make_shared<const MemoryPlatform>(real_memory_platform());
}

// 0 stands for "empty": no machine reports zero bytes of memory.
std::atomic<std::uint64_t> total_memory_cache{0};

}  // namespace

DarwinMemoryStrategy::DarwinMemoryStrategy(ProcessRunner runner) : runner_(std::move(runner)) {}

std::uint64_t DarwinMemoryStrategy::get_total_memory() {
  std::string detail;
  try {
    // Any exception the runner throws is caught below and becomes the failure text, as a bad exit
    // status or unparsable output does.
    const ProcessOutput output = runner_({"sysctl", "-n", "hw.memsize"}, kSysctlTimeout);
    if (output.exit_status != 0) {
      detail = fmt::format("Command 'sysctl -n hw.memsize' returned non-zero exit status {}.",
                           output.exit_status);
    } else {
      const std::string text = trim(output.standard_output);
      if (const auto bytes = parse_whole_number(text)) return *bytes;
      detail = fmt::format("sysctl output is not a whole number: '{}'", text);
    }
  } catch (...) {
    detail = error_text(std::current_exception());
  }
  throw MemorySystemNotFound("macOS memory detection failed: " + detail);
}

LinuxMemoryStrategy::LinuxMemoryStrategy(std::filesystem::path meminfo_path)
    : meminfo_path_(std::move(meminfo_path)) {}

std::uint64_t LinuxMemoryStrategy::get_total_memory() {
  std::string detail;
  try {
    std::istringstream lines(read_text_file(meminfo_path_));
    std::string line;
    // Set before scanning, so a file with no MemTotal line ends in this text; a read failure
    // replaces it in the catch.
    detail = "Linux meminfo missing MemTotal";
    while (std::getline(lines, line)) {
      // A prefix test: only lines starting with "MemTotal:" are looked at, and the first such line
      // decides the result whether it parses or not.
      if (line.rfind("MemTotal:", 0) != 0) continue;
      std::istringstream pieces(line);
      std::string label;
      std::string amount;
      pieces >> label >> amount;
      const auto kib = parse_whole_number(amount);
      // The value is in KiB and must still fit after multiplying by 1024: "MemTotal: 16384256 kB"
      // gives 16384256 × 1024 = 16777478144 bytes.
      if (!kib || *kib > std::numeric_limits<std::uint64_t>::max() / 1024) {
        detail = fmt::format("MemTotal value is not a whole number: '{}'", amount);
        break;
      }
      return *kib * 1024;
    }
  } catch (...) {
    detail = error_text(std::current_exception());
  }
  throw MemorySystemNotFound("Linux memory detection failed: " + detail);
}

std::uint64_t WindowsMemoryStrategy::get_total_memory() {
#ifdef _WIN32
  MEMORYSTATUSEX status;
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) != 0) return status.ullTotalPhys;
  const std::string detail = "Windows GlobalMemoryStatusEx failed";
#else
  const std::string detail = "GlobalMemoryStatusEx cannot be called on this system";
#endif
  throw MemorySystemNotFound("Windows memory detection failed: " + detail);
}

DefaultMemoryStrategy::DefaultMemoryStrategy(double size_gb)
    : fallback_size_(static_cast<std::uint64_t>(size_gb * 1024 * 1024 * 1024)) {}

std::uint64_t DefaultMemoryStrategy::get_total_memory() {
  log::root()->warn("Using fallback memory size: {:.0f}GB",
                    static_cast<double>(fallback_size_) / static_cast<double>(kGiB));
  return fallback_size_;
}

MemoryPlatform real_memory_platform() {
  return MemoryPlatform{reported_system_name(), "/proc/meminfo", run_process};
}

ScopedMemoryPlatform::ScopedMemoryPlatform(MemoryPlatform platform) {
  // Allocated before the lock is taken. exchange saves the override in force, and the destructor
  // puts it back, so nested scopes restore in reverse order.
  auto installed = std::make_shared<const MemoryPlatform>(std::move(platform));
  std::lock_guard<std::mutex> lock(platform_mutex);
  previous_ = std::exchange(platform_override, std::move(installed));
}

ScopedMemoryPlatform::~ScopedMemoryPlatform() {
  std::lock_guard<std::mutex> lock(platform_mutex);
  platform_override = std::move(previous_);
}

std::unique_ptr<MemoryStrategy> get_memory_strategy() {
  const auto platform = current_platform();
  // Lower-cased so that uname's "Darwin" or "Linux" and the Windows build's "Windows" all match.
  const std::string system = lower_case(platform->system_name);
  if (system == "darwin") return std::make_unique<DarwinMemoryStrategy>(platform->run_process);
  if (system == "linux") return std::make_unique<LinuxMemoryStrategy>(platform->meminfo_path);
  if (system == "windows" || system == "win") return std::make_unique<WindowsMemoryStrategy>();
  log::root()->warn("Unsupported operating system '{}'. Using default memory strategy", system);
  return std::make_unique<DefaultMemoryStrategy>();
}

std::uint64_t get_total_memory() {
  // A stored zero reads as empty and leads to a probe; any other value is returned without
  // probing.
  if (const std::uint64_t cached = total_memory_cache.load(); cached != 0) return cached;
  std::uint64_t total = 0;
  try {
    total = get_memory_strategy()->get_total_memory();
  } catch (const MemorySystemNotFound& error) {
    log::root()->warn("{}", error.message());
    // The fallback result is stored below like a probed one, so a failed probe is not retried.
    total = DefaultMemoryStrategy().get_total_memory();
  }
  total_memory_cache.store(total);
  return total;
}

void set_total_memory_cache_for_testing(std::optional<std::uint64_t> bytes) {
  // nullopt stores zero, which the next get_total_memory treats as empty, so it probes again.
  total_memory_cache.store(bytes.value_or(0));
}

}  // namespace vornelle
