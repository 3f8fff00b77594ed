// Cleanup of cached archives whose catalog build number changed.
#pragma once

#include "core/json_file.h"

namespace vornelle::resource_cleanup {

// The trigger run before a newly fetched catalog replaces the cache: compares
// the old and the new snapshot, deletes stale cached archives and removes
// their registry entries. Never throws; logs on the root channel.
void perform_cleanup_and_update(const Json& old_snapshot, const Json& new_snapshot);

}  // namespace vornelle::resource_cleanup
