#include "utils/platform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/exceptions.h"

namespace vornelle {
namespace {

// What the fake sysctl does when asked.
enum class Sysctl { kNotExpected, kSucceeds, kFails, kThrows };

struct FakeMachine {
  std::string os_name;
  std::string machine;
  Sysctl sysctl = Sysctl::kNotExpected;
  std::string brand = "";  // sysctl's standard output
};

// The two vectors grow together, so timeouts[i] belongs to calls[i].
struct ProbeLog {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;
};

// fake is copied into each lambda, but log is held by pointer, so it must outlive every probe call
// made while the probes are installed.
PlatformProbes fake_probes(const FakeMachine& fake, ProbeLog* log) {
  PlatformProbes probes;
  probes.os_name = [fake] { return fake.os_name; };
  probes.machine_type = [fake] { return fake.machine; };
  probes.run_process = [fake, log](const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout) {
    log->calls.push_back(argv);
    log->timeouts.push_back(timeout);
    // Simulates a timed-out sysctl by throwing instead of returning.
    if (fake.sysctl == Sysctl::kThrows) throw Error("Command 'sysctl' timed out after 5 seconds");
    ProcessOutput output;
    // Standard output is filled even when the exit status is 1, so the kFails case shows that a
    // failed sysctl's output is ignored.
    output.exit_status = fake.sysctl == Sysctl::kFails ? 1 : 0;
    output.standard_output = fake.brand;
    return output;
  };
  return probes;
}

// Arguments follow SystemInfo's member order: os, arch, system, machine.
SystemInfo info(std::string os, std::string arch, std::string system, std::string machine) {
  return SystemInfo{std::move(os), std::move(arch), std::move(system), std::move(machine)};
}

TEST(GetSystemInfo, MapsPlatformNamesToCatalogVocabulary) {
  const struct {
    FakeMachine machine;
    SystemInfo expected;
  } cases[] = {
      {{"Linux", "x86_64"}, info("linux", "x64", "linux", "x86_64")},
      {{"Linux", "aarch64"}, info("linux", "arm64", "linux", "aarch64")},
      {{"Linux", "i686"}, info("linux", "x86", "linux", "i686")},
      {{"Linux", "riscv64"}, info("linux", "riscv64", "linux", "riscv64")},
      {{"Windows", "AMD64"}, info("win", "x64", "windows", "amd64")},
      {{"Windows", "x86"}, info("win", "x86", "windows", "x86")},
      {{"FreeBSD", "amd64"}, info("freebsd", "x64", "freebsd", "amd64")},
      {{"OpenBSD", "i386"}, info("openbsd", "x86", "openbsd", "i386")},
      {{"Darwin", "arm64", Sysctl::kSucceeds, "Apple M2"},
       info("macos", "arm64", "darwin", "arm64")},
      // Under x86_64 translation on Apple silicon the CPU brand decides.
      {{"Darwin", "x86_64", Sysctl::kSucceeds, "  Apple M1 Pro\n"},
       info("macos", "arm64", "darwin", "arm64")},
      {{"Darwin", "x86_64", Sysctl::kSucceeds, "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz\n"},
       info("macos", "x64", "darwin", "x86_64")},
      {{"Darwin", "x86_64", Sysctl::kFails, "Apple M1"}, info("macos", "x64", "darwin", "x86_64")},
      {{"Darwin", "x86_64", Sysctl::kThrows}, info("macos", "x64", "darwin", "x86_64")},
      {{"Darwin", "x86_64", Sysctl::kSucceeds, "apple m1"},
       info("macos", "x64", "darwin", "x86_64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine.os_name + "/" + c.machine.machine + " brand '" + c.machine.brand + "'");
    ProbeLog log;
    ScopedPlatformProbes scoped(fake_probes(c.machine, &log));
    EXPECT_EQ(get_system_info(), c.expected);
    // Non-Darwin cases must not run sysctl. Darwin cases run it exactly once, for the CPU brand,
    // with a 5-second limit.
    if (c.machine.sysctl == Sysctl::kNotExpected) {
      EXPECT_TRUE(log.calls.empty());
    } else {
      ASSERT_EQ(log.calls.size(), 1u);
      EXPECT_EQ(log.calls[0],
                (std::vector<std::string>{"sysctl", "-n", "machdep.cpu.brand_string"}));
      EXPECT_EQ(log.timeouts[0], std::chrono::seconds(5));
    }
  }
}

#ifdef __linux__
// Only on Linux builds can the real probes be checked against known values.
TEST(GetSystemInfo, RealProbesDescribeThisMachine) {
  const SystemInfo system = get_system_info();
  EXPECT_EQ(system.system, "linux");
  EXPECT_EQ(system.os, "linux");
  EXPECT_FALSE(system.machine.empty());
}
#endif

TEST(IsJdkCompatibleWithSystem, AcceptsOnlyMatchingOsAndArchParts) {
  const SystemInfo linux_x64 = info("linux", "x64", "linux", "x86_64");
  const SystemInfo linux_x86 = info("linux", "x86", "linux", "i686");
  const SystemInfo mac_arm = info("macos", "arm64", "darwin", "arm64");
  const SystemInfo win_x64 = info("win", "x64", "windows", "amd64");
  const SystemInfo freebsd = info("freebsd", "x64", "freebsd", "amd64");
  const SystemInfo riscv = info("linux", "riscv64", "linux", "riscv64");
  const struct {
    const char* id;
    const SystemInfo& system;
    bool compatible;
  } cases[] = {
      {"temurin-jdk17-linux-x64", linux_x64, true},
      {"temurin-jdk17-linux-x64", mac_arm, false},
      {"temurin-jdk17-linux-amd64", linux_x64, true},
      {"temurin-jdk17-linux-x86", linux_x64, false},
      {"temurin-jdk17-windows-amd64", win_x64, true},
      {"temurin-jdk17-win-x64", win_x64, true},
      {"temurin-jdk17-windows-x64", linux_x64, false},
      {"temurin-jdk21-macos-aarch64", mac_arm, true},
      {"temurin-jdk21-macosx-arm64", mac_arm, true},
      {"temurin-jdk21-mac-aarch64", mac_arm, false},
      {"temurin-jdk17-Linux-x64", linux_x64, false},
      {"temurin-jdk17-linux-X64", linux_x64, false},
      {"temurin-jdk17-linux-x64-musl", linux_x64, false},
      {"corretto-jdk8-linux-amd-x86", linux_x64, true},
      {"corretto-jdk8-linux-amd-x86", linux_x86, true},
      {"corretto-jdk8-linux-i386", linux_x86, true},
      {"corretto-jdk8-linux-amd-x86", mac_arm, false},
      {"zulu-jdk17-freebsd-amd64", freebsd, true},
      {"zulu-jdk17-linux-amd64", freebsd, false},
      {"zulu-jdk17-freebsd-x64", freebsd, true},
      {"zulu-jdk17-linux-riscv64", riscv, true},
      {"zulu-jdk17-linux-x64", riscv, false},
      // Ids outside the pattern fit everywhere.
      {"temurin-jdk17-linux-x64-musl-static", mac_arm, true},
      {"jdk17", mac_arm, true},
      {"custom-build", mac_arm, true},
      {"eclipse-temurin-jdk17-linux-x64", mac_arm, true},
      {"temurin-jdk-linux-x64", mac_arm, true},
      {"temurin-JDK17-linux-x64", mac_arm, true},
      {"", mac_arm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " on " + c.system.os + "/" + c.system.arch);
    EXPECT_EQ(is_jdk_compatible_with_system(c.id, c.system), c.compatible);
  }
}

TEST(IsJdkCompatibleWithSystem, IdentifiesThePlatformWhenNotGiven) {
  ProbeLog log;
  ScopedPlatformProbes scoped(
      fake_probes({"Darwin", "x86_64", Sysctl::kSucceeds, "Apple M3"}, &log));
  // With no SystemInfo given, the platform is probed; this Darwin x86_64 fake reports arm64
  // because of its brand.
  EXPECT_TRUE(is_jdk_compatible_with_system("temurin-jdk21-macos-aarch64"));
  EXPECT_FALSE(is_jdk_compatible_with_system("temurin-jdk21-macos-x64"));
}

class FilterTest : public ::testing::Test {
 protected:
  // Shared by the filter tests, so ids are judged against Linux x64 unless a test probes the
  // platform itself.
  const SystemInfo linux_x64_ = info("linux", "x64", "linux", "x86_64");
};

TEST_F(FilterTest, KeepsFittingJdksInOrderAndAppendsTheFilterBlock) {
  const Json document = Json::parse(R"({
    "version": 3,
    "jdk": {
      "temurin-jdk21-linux-x64": {"build-number": 1},
      "temurin-jdk21-macos-aarch64": {"build-number": 2},
      "custom-build": {"url": "https://example.test/c.zip"},
      "corretto-jdk8-linux-amd64": {"build-number": 4}
    },
    "jmeter": {"apache-jmeter-5.6.3": {"version": "5.6.3"}},
    "notes": ["kept"]
  })");
  const Json before = document;
  // total_jdks counts every jdk entry (4) and compatible_jdks the ones kept (3). Kept entries stay
  // in their input order, other members are untouched, and the block is appended at the end.
  const Json filtered = filter_jdk_resources_by_system(document, linux_x64_);
  EXPECT_EQ(filtered.dump(), Json::parse(R"({
    "version": 3,
    "jdk": {
      "temurin-jdk21-linux-x64": {"build-number": 1},
      "custom-build": {"url": "https://example.test/c.zip"},
      "corretto-jdk8-linux-amd64": {"build-number": 4}
    },
    "jmeter": {"apache-jmeter-5.6.3": {"version": "5.6.3"}},
    "notes": ["kept"],
    "system_filter": {"applied": true, "total_jdks": 4, "compatible_jdks": 3}
  })")
                                 .dump());
  // Comparing with the earlier copy shows that the filter leaves its input unchanged.
  EXPECT_EQ(document, before);
}

TEST_F(FilterTest, ReplacesAnExistingFilterBlockInPlace) {
  const Json document = Json::parse(R"({
    "system_filter": {"applied": false, "stale": true},
    "jdk": {"temurin-jdk21-windows-x64": {}},
    "jmeter": {}
  })");
  // The old block keeps its first position but is replaced whole, losing its stale key. The only
  // JDK targets Windows, so jdk ends up empty with counts 1 and 0.
  EXPECT_EQ(filter_jdk_resources_by_system(document, linux_x64_).dump(), Json::parse(R"({
    "system_filter": {"applied": true, "total_jdks": 1, "compatible_jdks": 0},
    "jdk": {},
    "jmeter": {}
  })")
                                                                             .dump());
}

TEST_F(FilterTest, LeavesDocumentsWithoutJdkUnchanged) {
  const Json document = Json::parse(R"({"jmeter": {"a": {}}, "other": 1})");
  // Without a jdk member there are no counts, so no block is added.
  EXPECT_EQ(filter_jdk_resources_by_system(document, linux_x64_).dump(), document.dump());
}

TEST_F(FilterTest, RejectsAJdkMemberThatIsNotAnObject) {
  try {
    filter_jdk_resources_by_system(Json::parse(R"({"jdk": ["temurin-jdk21-linux-x64"]})"),
                                   linux_x64_);
    FAIL() << "expected Error";
  } catch (const Error& e) {
    // type_name is exactly "Error", so the base type is thrown rather than a subtype.
    EXPECT_STREQ(e.type_name(), "Error");
    EXPECT_EQ(e.message(), "\"jdk\" member is not a JSON object");
  }
}

TEST_F(FilterTest, IdentifiesThePlatformOnceWhenNotGiven) {
  ProbeLog log;
  ScopedPlatformProbes scoped(
      fake_probes({"Darwin", "x86_64", Sysctl::kSucceeds, "Apple M1"}, &log));
  // macos-aarch64 fits the arm64 result, macos-x64 does not, and mac-arm64 fails on its os part.
  const Json document = Json::parse(R"({"jdk": {
    "temurin-jdk21-macos-aarch64": {}, "temurin-jdk21-macos-x64": {}, "temurin-jdk21-mac-arm64": {}
  }})");
  const Json filtered = filter_jdk_resources_by_system(document);
  EXPECT_EQ(filtered["jdk"], Json::parse(R"({"temurin-jdk21-macos-aarch64": {}})"));
  // One sysctl call for three ids shows the platform is identified once per document, not once per
  // id.
  EXPECT_EQ(log.calls.size(), 1u);
}

}  // namespace
}  // namespace vornelle
