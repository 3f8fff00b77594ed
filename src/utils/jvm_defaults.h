// Default JVM option strings for an environment, sized from the machine's
// total memory and logical processors and chosen by the JDK's Java major
// version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json_file.h"

namespace vornelle {

// The three option strings, each trimmed; the start of an environment's jvm.json.
struct JvmConfig {
  std::string heap;
  std::string gc_algo;
  std::string jvm_args;

  bool operator==(const JvmConfig&) const = default;
};

// {"heap": ..., "gc_algo": ..., "jvm_args": ...} in that order.
Json jvm_config_to_json(const JvmConfig& config);

// The Java major version of a catalog entry's "version": "1.8.0_392" gives 8,
// "17.0.9" 17, "21" 21; no value when `jdk_info` is null, not an object or
// empty, when "version" is missing or one of the empty values, or when the
// text does not start with a whole number ("1.", "jdk-17"). Throws Error when
// "version" is neither text nor an empty value.
std::optional<int> get_java_version_from_jdk_info(const Json& jdk_info);

// The defaults for this machine: total memory from get_total_memory (its first
// call probes) and the logical processors of logical_processor_count. No
// version means Java 8. A version of 7 or lower logs WARNING "Java version {v}
// not explicitly supported. Using Java 8 defaults." on channel "utils". Never
// fails; thread-safe.
JvmConfig calculate_jvm_config(std::optional<int> java_version);

// The same for given machine facts. Heap sizes and the ZGC soft maximum never
// go below 1 GiB, so the JVM starts on small machines too.
JvmConfig calculate_jvm_config(std::optional<int> java_version, std::uint64_t total_memory_bytes,
                               unsigned num_cores);

// The number of logical processors, 4 when the system cannot say.
unsigned logical_processor_count();

// Test seam: a fixed processor count for the whole process, or the real one
// again with nothing.
void set_logical_processor_count_for_testing(std::optional<unsigned> count);

}  // namespace vornelle
