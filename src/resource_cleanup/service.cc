#include "resource_cleanup/service.h"

namespace vornelle::resource_cleanup {

// Provisional: replaced by the cleanup service.
void perform_cleanup_and_update(const Json&, const Json&) {}

}  // namespace vornelle::resource_cleanup
