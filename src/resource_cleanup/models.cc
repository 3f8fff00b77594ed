/*
 * Formats build values for log text: strings stay unquoted and any other JSON value is written
 * compactly, so both 101 and "101" print as 101.
 */
#include "resource_cleanup/models.h"

namespace vornelle::resource_cleanup {

std::string build_text(const Json& build) {
  return build.is_string() ? build.get<std::string>() : dump_json_compact(build);
}

std::string ResourceChange::to_string() const {
  return resource_id + ": " + build_text(old_build) + " \u2192 " + build_text(new_build);
}

}  // namespace vornelle::resource_cleanup
