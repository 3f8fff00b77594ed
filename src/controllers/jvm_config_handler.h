// GET /local/environments/default-jvm-config: the default JVM settings for
// this machine, before an environment exists.
#pragma once

#include "controllers/api.h"

namespace vornelle {

// Answers 200 {"result": "Success", "jvm": {"heap", "gc_algo", "jvm_args"},
// "java_version": the major version of the JDK named by the query parameter
// "jdk_id" as found in the catalogs (null when no id, no entry or no readable
// version), "timestamp"}. Any failure (a registry that cannot be read, a
// "version" that is not text) logs ERROR "Error getting default JVM
// configuration: {error}" on the root channel and answers 500 {"error":
// "Failed to get default JVM configuration", "message": the failure's text}.
// Reads nothing from the body and writes nothing. Thread-safe.
ApiResponse get_default_jvm_config(const ApiRequest& request);

}  // namespace vornelle
