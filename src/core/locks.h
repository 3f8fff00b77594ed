// Locks that keep concurrent requests from interleaving their changes.
//
// One lock per file path serialises read-modify-writes of that file; one lock
// per environment serialises the changes that requests make to one
// environment's files. Both are recursive, so an operation that holds a lock
// may call another that takes the same one.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace vornelle {

using ScopedLock = std::unique_lock<std::recursive_mutex>;

// Holds the lock of one file (keyed by its absolute, normalised path) until
// the returned object is destroyed. Thread-safe.
ScopedLock lock_file(const std::filesystem::path& path);

// Holds the lock of one environment of the current working directory.
ScopedLock lock_environment(const std::string& env_id);

// The lock that serialises choosing a new environment id and reserving its
// folder, so two creations never pick the same id.
ScopedLock lock_environment_ids();

}  // namespace vornelle
