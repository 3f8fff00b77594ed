// What the build-change cleanup finds and what it reports.
#pragma once

#include <string>

#include "core/json_file.h"

namespace vornelle::resource_cleanup {

// One catalog id whose "build-number" differs between two catalogs. The build
// values are kept as found (text or number).
struct ResourceChange {
  std::string resource_id;
  Json old_build;
  Json new_build;

  // "{resource_id}: {old_build} → {new_build}" (U+2192 between single blanks).
  std::string to_string() const;
};

// A build number as written in log records and messages: text as is, any
// other JSON value in its compact JSON form.
std::string build_text(const Json& build);

// The outcome of cleaning up one changed id.
struct CleanupResult {
  std::string resource_id;
  bool success = false;
  std::string message;  // the deletion messages, joined with "; "
};

}  // namespace vornelle::resource_cleanup
