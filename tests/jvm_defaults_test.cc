/*
 * Tests the JVM defaults: reading a Java major version from a catalog entry, and
 * calculate_jvm_config, which builds heap, GC and argument strings. Total memory sets the heap
 * sizes. The version band picks the GC and the extra arguments. The logical processor count sets
 * the GC thread counts. Testing setters replace memory and processor detection, and
 * jvm_config_to_json turns the result into an object.
 */
#include "utils/jvm_defaults.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/logging.h"
#include "memory_strategy/memory_strategy.h"

namespace vornelle {
namespace {

// Bytes in one GiB, used to state machine memory.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
// Every expected jvm_args string begins with this text.
const std::string kPrefix =
    "-XX:+AlwaysPreTouch -Dhttp.maxConnections=1000 -Dsun.net.client.defaultConnectTimeout=5000 "
    "-Dsun.net.client.defaultReadTimeout=30000 -Djava.net.preferIPv4Stack=true "
    "-Djdk.nio.maxCachedBufferSize=262144";

std::optional<int> version_of(const char* entry) {
  return get_java_version_from_jdk_info(Json::parse(entry));
}

// A "1.x" version takes its second number, and any other version takes its first. A component with
// non-digit characters ("jdk-17", "17-ea") gives no version. Falsy or missing values and
// non-object entries give no version, while the number 17 throws.
TEST(JavaVersion, ReadsTheMajorVersionOfACatalogEntry) {
  struct Case {
    const char* entry;
    std::optional<int> version;
  };
  const Case cases[] = {
      {R"({"version": "1.8.0_392"})", 8},
      {R"({"version": "17.0.9"})", 17},
      {R"({"version": "11.0.21+9"})", 11},
      {R"({"version": "21"})", 21},
      {R"({"version": "1"})", 1},
      {R"({"version": "1.8"})", 8},
      {R"({"version": "25.0.1"})", 25},
      {R"({"version": "1."})", std::nullopt},
      {R"({"version": "jdk-17"})", std::nullopt},
      {R"({"version": "17-ea.1"})", std::nullopt},
      {R"({"version": ""})", std::nullopt},
      {R"({"version": null})", std::nullopt},
      {R"({"version": 0})", std::nullopt},
      {R"({"version": false})", std::nullopt},
      {R"({"url": "x"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"("17")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(version_of(c.entry), c.version);
  }
  EXPECT_THROW(version_of(R"({"version": 17})"), Error);
}

// The heap depends only on memory: 16 GiB gives floor(0.375*16)=6g and floor(0.75*16)=12g, with
// the larger metaspace and direct-memory values from 16 GiB up. The version does not change it.
TEST(CalculateJvmConfig, WorkedExamplesComeOutByteForByte) {
  const std::string heap_16 =
      "-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
      "-XX:MaxDirectMemorySize=1.0g";
  for (const std::optional<int> version : {std::optional<int>(), std::optional<int>(8),
                                           std::optional<int>(17), std::optional<int>(21)}) {
    EXPECT_EQ(calculate_jvm_config(version, 16 * kGiB, 8).heap, heap_16);
  }

  const JvmConfig java17 = calculate_jvm_config(17, 16 * kGiB, 8);
  EXPECT_EQ(java17.gc_algo, "-XX:+UseZGC -XX:ParallelGCThreads=8 -XX:ConcGCThreads=4");
  EXPECT_EQ(java17.jvm_args,
            kPrefix +
                " -Xlog:gc*:file=gc.log:time,level,tags "
                "-Djdk.virtualThreadScheduler.parallelism=8 -Djdk.net.useFastTcpLoopback=true");

  // For 21 the soft maximum is Xmx minus 2 GiB: 12-2 = 10g.
  EXPECT_EQ(calculate_jvm_config(21, 16 * kGiB, 8).gc_algo, "-XX:+UseZGC -XX:SoftMaxHeapSize=10g");

  log::Capture capture;
  // No version means Java 8 defaults without any log record: 8 GiB gives 3g/6g and the smaller
  // metaspace.
  EXPECT_EQ(calculate_jvm_config(std::nullopt, 8 * kGiB, 4),
            (JvmConfig{"-Xms3g -Xmx6g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
                       "-XX:MaxDirectMemorySize=0.5g",
                       "-XX:+UseParallelGC -XX:ParallelGCThreads=4 -XX:+UseParallelOldGC "
                       "-XX:GCTimeRatio=19 -XX:+UseStringDeduplication",
                       kPrefix + " -XX:+AggressiveOpts"}));
  EXPECT_TRUE(capture.records().empty());

  // 15.56 GiB gives floor(5.835)=5g and floor(11.67)=11g. Being below 16 GiB, it gets the smaller
  // metaspace and direct-memory values.
  const auto linux_15_56 = static_cast<std::uint64_t>(15.56 * static_cast<double>(kGiB));
  EXPECT_EQ(calculate_jvm_config(17, linux_15_56, 8).heap,
            "-Xms5g -Xmx11g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
            "-XX:MaxDirectMemorySize=0.5g");
}

// Each band's strings on a 16 GiB machine with 8 logical processors; versions
// that start no JVM with the older table's strings get the strings that do.
TEST(CalculateJvmConfig, EachBandGivesItsStrings) {
  const std::string parallel =
      "-XX:+UseParallelGC -XX:ParallelGCThreads=8 -XX:+UseParallelOldGC -XX:GCTimeRatio=19 "
      "-XX:+UseStringDeduplication";
  const std::string g1 =
      "-XX:+UseG1GC -XX:MaxGCPauseMillis=100 -XX:G1HeapRegionSize=32m "
      "-XX:InitiatingHeapOccupancyPercent=40 -XX:ParallelGCThreads=8 -XX:ConcGCThreads=4";
  const std::string zgc_15 =
      "-XX:+UseZGC -XX:+ZUncommit -XX:ZUncommitDelay=60 -XX:ZAllocationSpikeTolerance=2.0";
  const std::string zgc_17 = "-XX:+UseZGC -XX:ParallelGCThreads=8 -XX:ConcGCThreads=4";
  const std::string zgc_21 = "-XX:+UseZGC -XX:SoftMaxHeapSize=10g";
  const std::string args_17 =
      " -Xlog:gc*:file=gc.log:time,level,tags -Djdk.virtualThreadScheduler.parallelism=8 "
      "-Djdk.net.useFastTcpLoopback=true";
  struct Case {
    std::optional<int> version;
    std::string gc_algo;
    std::string jvm_args_after_prefix;
    bool warns;
  };
  // Versions below 8 warn and fall back to Java 8 defaults. The bands are 9–10, 11–14, 15–16,
  // 17–20 and 21 on, and from 25 compact object headers are added.
  const Case cases[] = {
      {std::nullopt, parallel, " -XX:+AggressiveOpts", false},
      {1, parallel, " -XX:+AggressiveOpts", true},
      {7, parallel, " -XX:+AggressiveOpts", true},
      {8, parallel, " -XX:+AggressiveOpts", false},
      {9, g1, " -XX:+UnlockExperimentalVMOptions", false},
      {10, g1, " -XX:+UnlockExperimentalVMOptions", false},
      {11, g1, " -Djdk.net.epoll.busyPoll=true", false},
      {14, g1, " -Djdk.net.epoll.busyPoll=true", false},
      {15, zgc_15, " -XX:+EnableDynamicAgentLoading", false},
      {16, zgc_15, " -XX:+EnableDynamicAgentLoading", false},
      {17, zgc_17, args_17, false},
      {20, zgc_17, args_17, false},
      {21, zgc_21, "", false},
      {23, zgc_21, "", false},
      {24, zgc_21, "", false},
      {25, zgc_21, " -XX:+UseCompactObjectHeaders", false},
      {31, zgc_21, " -XX:+UseCompactObjectHeaders", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "no version");
    log::Capture capture;
    const JvmConfig config = calculate_jvm_config(c.version, 16 * kGiB, 8);
    EXPECT_EQ(config.gc_algo, c.gc_algo);
    EXPECT_EQ(config.jvm_args, kPrefix + c.jvm_args_after_prefix);
    // The fallback warning is logged on the "utils" channel.
    const auto warnings = capture.messages("utils", "WARNING");
    if (c.warns) {
      EXPECT_EQ(warnings, (std::vector<std::string>{"Java version " + std::to_string(*c.version) +
                                                    " not explicitly supported. Using Java 8 "
                                                    "defaults."}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// Xms and Xmx floor 0.375 and 0.75 of memory with 1g as the floor. For 21 the soft maximum is Xmx
// minus 2g, at least 1g: 64 GiB gives 48-2 = 46g. For 17 ConcGCThreads is half the cores, at least
// 1: 32 gives 16 and 3 gives 1.
TEST(CalculateJvmConfig, SizesFollowMemoryAndProcessors) {
  struct Case {
    std::uint64_t bytes;
    unsigned cores;
    std::string heap;
    std::string gc_algo_21;
    std::string gc_algo_17;
  };
  const Case cases[] = {
      {16 * kGiB, 1,
       "-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
       "-XX:MaxDirectMemorySize=1.0g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=10g",
       "-XX:+UseZGC -XX:ParallelGCThreads=1 -XX:ConcGCThreads=1"},
      {16 * kGiB - 1, 3,
       "-Xms5g -Xmx11g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
       "-XX:MaxDirectMemorySize=0.5g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=9g",
       "-XX:+UseZGC -XX:ParallelGCThreads=3 -XX:ConcGCThreads=1"},
      {64 * kGiB, 32,
       "-Xms24g -Xmx48g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
       "-XX:MaxDirectMemorySize=1.0g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=46g",
       "-XX:+UseZGC -XX:ParallelGCThreads=32 -XX:ConcGCThreads=16"},
      // Small machines: no heap and no soft maximum below 1 GiB.
      {6 * kGiB, 2,
       "-Xms2g -Xmx4g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
       "-XX:MaxDirectMemorySize=0.5g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=2g",
       "-XX:+UseZGC -XX:ParallelGCThreads=2 -XX:ConcGCThreads=1"},
      {4 * kGiB, 2,
       "-Xms1g -Xmx3g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
       "-XX:MaxDirectMemorySize=0.5g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=1g",
       "-XX:+UseZGC -XX:ParallelGCThreads=2 -XX:ConcGCThreads=1"},
      {2 * kGiB, 1,
       "-Xms1g -Xmx1g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
       "-XX:MaxDirectMemorySize=0.5g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=1g",
       "-XX:+UseZGC -XX:ParallelGCThreads=1 -XX:ConcGCThreads=1"},
      {kGiB / 2, 1,
       "-Xms1g -Xmx1g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=256m "
       "-XX:MaxDirectMemorySize=0.5g",
       "-XX:+UseZGC -XX:SoftMaxHeapSize=1g",
       "-XX:+UseZGC -XX:ParallelGCThreads=1 -XX:ConcGCThreads=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, " + std::to_string(c.cores) + " cores");
    EXPECT_EQ(calculate_jvm_config(21, c.bytes, c.cores).heap, c.heap);
    EXPECT_EQ(calculate_jvm_config(21, c.bytes, c.cores).gc_algo, c.gc_algo_21);
    EXPECT_EQ(calculate_jvm_config(17, c.bytes, c.cores).gc_algo, c.gc_algo_17);
  }
}

TEST(CalculateJvmConfig, UsesTheMachineFacts) {
  // The setters replace detection, and nullopt restores it; a detected count is always at least 1.
  set_total_memory_cache_for_testing(16 * kGiB);
  set_logical_processor_count_for_testing(8);
  EXPECT_EQ(logical_processor_count(), 8u);
  EXPECT_EQ(calculate_jvm_config(17), calculate_jvm_config(17, 16 * kGiB, 8));
  set_total_memory_cache_for_testing(std::nullopt);
  set_logical_processor_count_for_testing(std::nullopt);
  EXPECT_GE(logical_processor_count(), 1u);
  // Keys come out in the order heap, gc_algo, jvm_args.
  EXPECT_EQ(jvm_config_to_json(JvmConfig{"h", "g", "j"}).dump(),
            R"({"heap":"h","gc_algo":"g","jvm_args":"j"})");
}

}  // namespace
}  // namespace vornelle
