// Request handlers of the environment endpoints. Each takes the call, runs the
// service operation and answers a JSON body with a status; errors the handler
// does not answer itself reach the catch-all.
#pragma once

#include "controllers/api.h"

namespace vornelle {

class EnvironmentController {
 public:
  // POST /local/environments
  static ApiResponse create_environment(const ApiRequest& request);
  // GET /local/environments
  static ApiResponse list_environments(const ApiRequest& request);
  // GET /local/environments/<env_id>
  static ApiResponse get_environment(const ApiRequest& request);
  // PUT /local/environments/<env_id>
  static ApiResponse update_environment(const ApiRequest& request);
  // DELETE /local/environments/<env_id>
  static ApiResponse delete_environment(const ApiRequest& request);
  // POST /local/environments/<env_id>/jvm
  static ApiResponse update_jvm_configuration(const ApiRequest& request);
  // POST /local/environments/<env_id>/launch
  static ApiResponse launch_jmeter(const ApiRequest& request);
};

}  // namespace vornelle
