// Handlers of GET /initialize and GET /remote/resources.
#pragma once

#include "controllers/api.h"

namespace vornelle {

// GET /initialize: creates the working directory tree and makes sure a
// catalog is cached (utils/remote_resources.h create_initial_folder).
// 200 {"status": "success", "message": "Successfully initialized",
//      "working_directory", "timestamp"};
// on any error, after ERROR "Initialization failed: {error}" on the root
// channel, 500 {"status": "error", "message": "Initialization failed:
// {error}", "timestamp"}. Returns only once the catalog was fetched, the
// fetch skipped, or every attempt failed.
ApiResponse initialize(const ApiRequest& request);

// GET /remote/resources: the catalog fetched afresh (cached) or, failing
// that, the cached copy, with its JDKs narrowed to this machine. 200 with the
// filtered document; on any error, after ERROR "Error getting remote
// resources: {error}" on the root channel, 500 {"error": "Failed to fetch
// remote resources", "message": "{error}"}.
ApiResponse get_remote_resources(const ApiRequest& request);

}  // namespace vornelle
