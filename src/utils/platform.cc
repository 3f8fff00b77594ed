#include "utils/platform.h"

#include "core/exceptions.h"

namespace vornelle {

// Provisional: replaced by the platform identification and filter.
SystemInfo get_system_info() { return SystemInfo{"linux", "x64", "linux", "x86_64"}; }

bool is_jdk_compatible_with_system(const std::string&, const std::optional<SystemInfo>&) {
  return true;
}

Json filter_jdk_resources_by_system(const Json& document, const std::optional<SystemInfo>&) {
  return document;
}

}  // namespace vornelle
