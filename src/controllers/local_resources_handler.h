// GET /local/resources: the local registry, with its JDKs narrowed to the
// machine unless the caller asks for the unfiltered listing.
#pragma once

#include "controllers/api.h"

namespace vornelle {

// Written in the log in place of the "unfiltered" parameter's text when the
// call does not send it.
inline constexpr const char* ABSENT_PARAMETER_MARKER = "<absent>";

// Answers 200 with the registry: unfiltered when the query parameter
// "unfiltered" lower-cases to "true", else filtered for this machine
// (utils/platform.h) with a "system_filter" block. With no registry file the
// answer is the empty document plus "system_filter" {"applied": !unfiltered,
// 0, 0}. Has no error handling of its own: a registry that cannot be read
// throws the IoError kinds, one that does not parse JsonParseError, a "jdk"
// member that is not an object Error; all reach the catch-all. Thread-safe.
ApiResponse get_local_resources(const ApiRequest& request);

}  // namespace vornelle
