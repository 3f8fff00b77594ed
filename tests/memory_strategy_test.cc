/*
 * Tests the total-memory probes: a Linux reader of a meminfo file, a macOS probe that runs sysctl
 * through an injected ProcessRunner, a Windows probe that fails on other systems, and a fixed-size
 * fallback. get_memory_strategy picks one of them from the lower-cased system name in the
 * MemoryPlatform that ScopedMemoryPlatform installs. get_total_memory caches its first answer
 * process-wide and falls back to 8 GiB with warnings when probing fails, so the cache fixture
 * clears it around each test. Probe failures raise MemorySystemNotFound, whose message carries a
 * per-platform prefix.
 */
#include "memory_strategy/memory_strategy.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/exceptions.h"
#include "core/logging.h"
#include "support/temp_dir.h"

namespace vornelle {
namespace {

using testing::TempDir;
using testing::write_file;

// 2^30 bytes, the unit the fallback sizes and sysctl answers are compared in.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The failure text of a probe, or "" when it succeeded.
std::string failure_of(MemoryStrategy& probe, std::uint64_t* value) {
  try {
    *value = probe.get_total_memory();
    return "";
  } catch (const MemorySystemNotFound& error) {
    return error.message();
  }
}

ProcessRunner sysctl_printing(std::string output, int exit_status = 0) {
  // Output and status are captured by value, so the runner outlives this call. It also checks that
  // the probe asks for hw.memsize with a 5-second limit.
  return [output, exit_status](const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout) {
    EXPECT_EQ(argv, (std::vector<std::string>{"sysctl", "-n", "hw.memsize"}));
    EXPECT_EQ(timeout, std::chrono::seconds(5));
    return ProcessOutput{exit_status, output, ""};
  };
}

TEST(LinuxMemoryStrategy, ReadsMemTotalInKibOrFailsWithItsText) {
  TempDir tmp;
  const auto meminfo = tmp / "meminfo";
  const std::string prefix = "Linux memory detection failed: ";
  struct Case {
    const char* content;
    std::uint64_t bytes;
    std::string failure;
  };
  // MemTotal must start its line, and the first such line wins. The value is the second
  // whitespace-separated field, and its unit is ignored and multiplied by 1024. So
  // "MemTotal:16318480 kB" reads "kB" as its number and fails, and "MemTotal: 2048 MB" gives 2048
  // * 1024 bytes.
  const Case cases[] = {
      {"MemTotal:       16318480 kB\nMemFree: 1 kB\n", 16318480ull * 1024, ""},
      {"MemTotal:\t \t16318480 kB\n", 16318480ull * 1024, ""},
      {"MemFree: 1 kB\nMemTotal: 2048\n", 2048ull * 1024, ""},
      {"MemTotal: 2048 MB\nMemTotal: 1 kB\n", 2048ull * 1024, ""},  // first line, unit ignored
      {"MemFree: 1 kB\n", 0, prefix + "Linux meminfo missing MemTotal"},
      {" MemTotal: 1 kB\n", 0, prefix + "Linux meminfo missing MemTotal"},
      {"MemTotal: many kB\n", 0, prefix + "MemTotal value is not a whole number: 'many'"},
      {"MemTotal:16318480 kB\n", 0, prefix + "MemTotal value is not a whole number: 'kB'"},
      {"MemTotal:\n", 0, prefix + "MemTotal value is not a whole number: ''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(meminfo, c.content);
    // The path is only stored here; the file is read when get_total_memory runs, which is why each
    // case builds a fresh probe.
    LinuxMemoryStrategy probe(meminfo);
    std::uint64_t value = 0;
    EXPECT_EQ(failure_of(probe, &value), c.failure);
    EXPECT_EQ(value, c.bytes);
  }
  LinuxMemoryStrategy missing(tmp / "absent");
  std::uint64_t value = 0;
  // A missing file gives errno-style text that names the path.
  EXPECT_EQ(failure_of(missing, &value),
            prefix + "[Errno 2] No such file or directory: '" + (tmp / "absent").string() + "'");
}

TEST(DarwinMemoryStrategy, ReadsSysctlOutputOrFailsWithItsText) {
  const std::string prefix = "macOS memory detection failed: ";
  std::uint64_t value = 0;
  // Surrounding spaces and the newline are trimmed: 17179869184 bytes is 16 * 2^30.
  DarwinMemoryStrategy padded(sysctl_printing("  17179869184 \n"));
  EXPECT_EQ(failure_of(padded, &value), "");
  EXPECT_EQ(value, 16 * kGiB);

  DarwinMemoryStrategy failing(sysctl_printing("", 1));
  // A non-zero exit reports the command and its status, whatever the output was.
  EXPECT_EQ(failure_of(failing, &value),
            prefix + "Command 'sysctl -n hw.memsize' returned non-zero exit status 1.");
  DarwinMemoryStrategy garbled(sysctl_printing("16 GB\n"));
  // The message quotes the trimmed output, without its newline.
  EXPECT_EQ(failure_of(garbled, &value), prefix + "sysctl output is not a whole number: '16 GB'");
  // An Error thrown by the runner reaches the caller as MemorySystemNotFound, with the prefix
  // added to its message.
  DarwinMemoryStrategy timing_out(
      [](const std::vector<std::string>&, std::chrono::milliseconds) -> ProcessOutput {
        throw Error("Command 'sysctl' timed out after 5 seconds");
      });
  EXPECT_EQ(failure_of(timing_out, &value), prefix + "Command 'sysctl' timed out after 5 seconds");
  // The real runner, on a machine without sysctl on PATH or where hw.memsize
  // is unknown, fails the same way.
  DarwinMemoryStrategy real;
  if (failure_of(real, &value).empty()) GTEST_SKIP() << "this machine answers hw.memsize";
  EXPECT_EQ(failure_of(real, &value).rfind(prefix, 0), 0u);
}

TEST(WindowsMemoryStrategy, CannotBeCalledElsewhere) {
  WindowsMemoryStrategy probe;
  std::uint64_t value = 0;
  // The message shows the probe fails when called on a system other than Windows.
  EXPECT_EQ(
      failure_of(probe, &value),
      "Windows memory detection failed: GlobalMemoryStatusEx cannot be called on this system");
}

TEST(DefaultMemoryStrategy, GivesItsSizeWithAWarning) {
  log::Capture capture;
  // The constructor argument is a size in GiB, 8 by default. Each call logs one warning naming its
  // size.
  EXPECT_EQ(DefaultMemoryStrategy().get_total_memory(), 8 * kGiB);
  EXPECT_EQ(DefaultMemoryStrategy(2).get_total_memory(), 2 * kGiB);
  EXPECT_EQ(capture.messages("root", "WARNING"),
            (std::vector<std::string>{"Using fallback memory size: 8GB",
                                      "Using fallback memory size: 2GB"}));
}

MemoryPlatform platform(std::string system, std::filesystem::path meminfo = "/nonexistent") {
  // The default meminfo path does not exist, so a Linux probe fails unless a real file is passed.
  // The fake sysctl always prints 4 GiB.
  return MemoryPlatform{std::move(system), std::move(meminfo), sysctl_printing("4294967296\n")};
}

TEST(GetMemoryStrategy, ChoosesByLowerCasedSystemName) {
  struct Case {
    const char* system;
    const char* probe;
  };
  // Both "windows" and "win" select the Windows probe. Any name that is not recognised falls back
  // to the default probe and logs a warning naming the lower-cased system.
  const Case cases[] = {{"Darwin", "darwin"},   {"Linux", "linux"}, {"LINUX", "linux"},
                        {"Windows", "windows"}, {"win", "windows"}, {"FreeBSD", "default"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    ScopedMemoryPlatform scoped(platform(c.system));
    log::Capture capture;
    const auto probe = get_memory_strategy();
    // Each dynamic_cast names a concrete probe type; "?" means none of them matched.
    const std::string kind = dynamic_cast<DarwinMemoryStrategy*>(probe.get())    ? "darwin"
                             : dynamic_cast<LinuxMemoryStrategy*>(probe.get())   ? "linux"
                             : dynamic_cast<WindowsMemoryStrategy*>(probe.get()) ? "windows"
                             : dynamic_cast<DefaultMemoryStrategy*>(probe.get()) ? "default"
                                                                                 : "?";
    EXPECT_EQ(kind, c.probe);
    const auto warnings = capture.messages("root", "WARNING");
    if (kind == "default") {
      EXPECT_EQ(warnings, (std::vector<std::string>{
                              "Unsupported operating system 'freebsd'. Using default memory "
                              "strategy"}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
  // The real platform must report some system name.
  EXPECT_FALSE(real_memory_platform().system_name.empty());
}

class TotalMemoryCache : public ::testing::Test {
 protected:
  // The cache outlives any single test, so it is cleared both before and after each one to keep
  // the tests independent of their order.
  void SetUp() override { set_total_memory_cache_for_testing(std::nullopt); }
  void TearDown() override { set_total_memory_cache_for_testing(std::nullopt); }
  TempDir tmp_;
};

TEST_F(TotalMemoryCache, ProbesOnceThenAnswersFromTheCache) {
  const auto meminfo = tmp_ / "meminfo";
  write_file(meminfo, "MemTotal:       16318480 kB\n");
  ScopedMemoryPlatform scoped(platform("Linux", meminfo));
  log::Capture capture;
  EXPECT_EQ(get_total_memory(), 16318480ull * 1024);
  // With the file gone, only the cache can answer the second call. A successful Linux probe logs
  // nothing.
  std::filesystem::remove(meminfo);
  EXPECT_EQ(get_total_memory(), 16318480ull * 1024);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TotalMemoryCache, FallsBackOnceWithTwoWarnings) {
  struct Case {
    const char* system;
    std::string first_warning;
  };
  // Each case fails its probe in its own way. The first warning comes from that failure and the
  // second from the fallback, and the second call adds no record because it is served from the
  // cache.
  const Case cases[] = {
      {"Linux", "Linux memory detection failed: Linux meminfo missing MemTotal"},
      {"FreeBSD", "Unsupported operating system 'freebsd'. Using default memory strategy"},
      {"Windows",
       "Windows memory detection failed: GlobalMemoryStatusEx cannot be called on this system"},
  };
  const auto meminfo = tmp_ / "meminfo";
  write_file(meminfo, "MemFree: 1 kB\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    // The cache is cleared per case, because all cases share one test and its fixture.
    set_total_memory_cache_for_testing(std::nullopt);
    ScopedMemoryPlatform scoped(platform(c.system, meminfo));
    log::Capture capture;
    EXPECT_EQ(get_total_memory(), 8 * kGiB);
    EXPECT_EQ(get_total_memory(), 8 * kGiB);
    EXPECT_EQ(capture.messages("root", "WARNING"),
              (std::vector<std::string>{c.first_warning, "Using fallback memory size: 8GB"}));
    EXPECT_EQ(capture.records().size(), 2u);
  }
}

TEST_F(TotalMemoryCache, MacOsProbeReadsSysctlOnce) {
  int runs = 0;
  // runs is captured by reference, so it counts sysctl calls across both get_total_memory calls;
  // 34359738368 bytes is 32 * 2^30.
  MemoryPlatform mac{"Darwin", "/nonexistent",
                     [&runs](const std::vector<std::string>&, std::chrono::milliseconds) {
                       ++runs;
                       return ProcessOutput{0, " 34359738368\n", ""};
                     }};
  ScopedMemoryPlatform scoped(mac);
  EXPECT_EQ(get_total_memory(), 32 * kGiB);
  EXPECT_EQ(get_total_memory(), 32 * kGiB);
  EXPECT_EQ(runs, 1);
}

TEST_F(TotalMemoryCache, ConcurrentFirstCallsAgreeOnOneValue) {
  const auto meminfo = tmp_ / "meminfo";
  write_file(meminfo, "MemTotal: 1024 kB\n");
  ScopedMemoryPlatform scoped(platform("Linux", meminfo));
  std::vector<std::uint64_t> seen(8);
  std::vector<std::thread> threads;
  // Eight threads race on the first, uncached call, and every one must see 1024 * 1024 bytes.
  for (auto& value : seen) threads.emplace_back([&value] { value = get_total_memory(); });
  for (auto& thread : threads) thread.join();
  for (const auto value : seen) EXPECT_EQ(value, 1024ull * 1024);
}

}  // namespace
}  // namespace vornelle
