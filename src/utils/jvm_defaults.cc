/*
 * Builds the three default JVM option strings: heap sizes from total memory, garbage-collector
 * options from the processor count, and extra arguments from the Java major version.
 * calculate_jvm_config fills each string through fmt, picks a collector and extra arguments by
 * version band, and trims all three before returning. get_java_version_from_jdk_info turns a
 * catalog entry's version text into the major number that drives the band. The processor count
 * comes from the system unless a process-wide atomic override is set, which lets tests fix it from
 * any thread.
 */
#include "utils/jvm_defaults.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "core/exceptions.h"
#include "core/logging.h"
#include "memory_strategy/memory_strategy.h"

namespace vornelle {
namespace {

// The trailing space lets band_args be appended directly; when band_args is empty, trim at the end
// strips that space.
constexpr const char* kCommonJvmArgs =
    "-XX:+AlwaysPreTouch -Dhttp.maxConnections=1000 -Dsun.net.client.defaultConnectTimeout=5000 "
    "-Dsun.net.client.defaultReadTimeout=30000 -Djava.net.preferIPv4Stack=true "
    "-Djdk.nio.maxCachedBufferSize=262144 ";

// 0 means "ask the system".
std::atomic<unsigned> processor_count_override{0};

// Accepts one to nine ASCII digits only, so the value stays below 1,000,000,000 and cannot
// overflow int; a sign, a space or a letter gives nothing.
std::optional<int> parse_version_piece(const std::string& piece) {
  if (piece.empty() || piece.size() > 9) return std::nullopt;
  int value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

Json jvm_config_to_json(const JvmConfig& config) {
  Json json = Json::object();
  json["heap"] = config.heap;
  json["gc_algo"] = config.gc_algo;
  json["jvm_args"] = config.jvm_args;
  return json;
}

std::optional<int> get_java_version_from_jdk_info(const Json& jdk_info) {
  if (!jdk_info.is_object() || jdk_info.empty()) return std::nullopt;
  const auto found = jdk_info.find("version");
  if (found == jdk_info.end() || is_empty_value(*found)) return std::nullopt;
  if (!found->is_string()) {
    throw Error(fmt::format("JDK version must be text, not {}", dump_json_compact(*found)));
  }
  const std::string version = found->get<std::string>();
  // Old-style "1.x" versions carry the major after "1.": for "1.8.0_392" the next dot is at index
  // 3, so substr(2, 1) is "8"; for "1.8" end is npos and substr(2, npos) is also "8"; "1." leaves
  // an empty piece and gives nothing.
  if (version.rfind("1.", 0) == 0) {
    const auto end = version.find('.', 2);
    return parse_version_piece(version.substr(2, end == std::string::npos ? end : end - 2));
  }
  // "17.0.9" gives substr(0, 2) = "17"; text with no dot is parsed whole, so "21" gives 21.
  return parse_version_piece(version.substr(0, version.find('.')));
}

JvmConfig calculate_jvm_config(std::optional<int> java_version) {
  return calculate_jvm_config(java_version, get_total_memory(), logical_processor_count());
}

JvmConfig calculate_jvm_config(std::optional<int> java_version, std::uint64_t total_memory_bytes,
                               unsigned num_cores) {
  // Bytes to GiB; for example, 8589934592 bytes gives 8.0.
  const double total_ram_gb = static_cast<double>(total_memory_bytes) / 1073741824.0;
  // Below 4/3 GiB the formula gives a 0 GiB heap, which no JVM accepts.
  const auto heap_max_gb =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(total_ram_gb * 0.75));
  // Worked case: 8 GiB gives heap_max 6 (0.75 * 8), heap_initial 3 and soft_max 4; 2 GiB gives 1.5
  // truncated to 1, initial max(1, 0) = 1 and soft max max(1, -1) = 1.
  const std::int64_t heap_initial_gb = std::max<std::int64_t>(1, heap_max_gb / 2);
  // Exactly 16 GiB already counts as large: 1.0 GiB direct memory and a 512 MiB metaspace limit.
  const bool large = total_ram_gb >= 16;
  const double direct_memory_gb = large ? 1.0 : 0.5;
  const int metaspace_max_mb = large ? 512 : 256;
  const unsigned parallel_threads = num_cores;
  // Half the cores, at least one: 1 core gives 1, 7 cores give 3.
  const unsigned conc_threads = std::max(1u, num_cores / 2);
  // ZGC refuses a soft maximum of zero or less; it must also stay within -Xmx.
  const std::int64_t soft_max = std::max<std::int64_t>(1, heap_max_gb - 2);

  JvmConfig config;
  config.heap = fmt::format(
      "-Xms{}g -Xmx{}g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize={}m "
      "-XX:MaxDirectMemorySize={:.1f}g",
      heap_initial_gb, heap_max_gb, metaspace_max_mb, direct_memory_gb);

  // No version is treated as 8, and that band also absorbs 7 and lower after the warning below.
  const int version = java_version.value_or(8);
  const std::string g1 = fmt::format(
      "-XX:+UseG1GC -XX:MaxGCPauseMillis=100 -XX:G1HeapRegionSize=32m "
      "-XX:InitiatingHeapOccupancyPercent=40 -XX:ParallelGCThreads={} -XX:ConcGCThreads={}",
      parallel_threads, conc_threads);
  const std::string zgc_soft_max = fmt::format("-XX:+UseZGC -XX:SoftMaxHeapSize={}g", soft_max);
  std::string band_args;
  if (version <= 8) {
    if (version <= 7) {
      log::channel("utils")->warn(
          "Java version {} not explicitly supported. Using Java 8 defaults.", version);
    }
    config.gc_algo = fmt::format(
        "-XX:+UseParallelGC -XX:ParallelGCThreads={} -XX:+UseParallelOldGC -XX:GCTimeRatio=19 "
        "-XX:+UseStringDeduplication",
        parallel_threads);
    band_args = "-XX:+AggressiveOpts";
  } else if (version <= 10) {
    config.gc_algo = g1;
    band_args = "-XX:+UnlockExperimentalVMOptions";
  } else if (version <= 14) {
    config.gc_algo = g1;
    band_args = "-Djdk.net.epoll.busyPoll=true";
  } else if (version <= 16) {
    config.gc_algo =
        "-XX:+UseZGC -XX:+ZUncommit -XX:ZUncommitDelay=60 -XX:ZAllocationSpikeTolerance=2.0";
    band_args = "-XX:+EnableDynamicAgentLoading";
  } else if (version <= 20) {
    config.gc_algo = fmt::format("-XX:+UseZGC -XX:ParallelGCThreads={} -XX:ConcGCThreads={}",
                                 parallel_threads, conc_threads);
    band_args = fmt::format(
        "-Xlog:gc*:file=gc.log:time,level,tags -Djdk.virtualThreadScheduler.parallelism={} "
        "-Djdk.net.useFastTcpLoopback=true",
        parallel_threads);
  } else if (version <= 24) {
    // Compact object headers do not exist before 24 and are experimental in
    // 24, where the option alone stops the JVM from starting.
    config.gc_algo = zgc_soft_max;
  } else {
    config.gc_algo = zgc_soft_max;
    band_args = "-XX:+UseCompactObjectHeaders";
  }
  config.heap = trim(config.heap);
  config.gc_algo = trim(config.gc_algo);
  config.jvm_args = trim(kCommonJvmArgs + band_args);
  return config;
}

unsigned logical_processor_count() {
  // A nonzero override wins, since 0 is reserved for "ask the system".
  if (const unsigned fixed = processor_count_override.load(); fixed != 0) return fixed;
  const unsigned count = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown; 4 is used then.
  return count == 0 ? 4 : count;
}

void set_logical_processor_count_for_testing(std::optional<unsigned> count) {
  // No count stores 0, which logical_processor_count reads as no override.
  processor_count_override.store(count.value_or(0));
}

}  // namespace vornelle
