#include "core/locks.h"

#include <memory>
#include <unordered_map>

#include "core/settings.h"

namespace vornelle {
namespace {

class LockTable {
 public:
  ScopedLock acquire(const std::string& key) {
    std::shared_ptr<std::recursive_mutex> mutex;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto& slot = locks_[key];
      if (!slot) slot = std::make_shared<std::recursive_mutex>();
      mutex = slot;
    }
    // Entries are never removed, so the mutex outlives the lock.
    return ScopedLock(*mutex);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::recursive_mutex>> locks_;
};

LockTable& table() {
  static auto* instance = new LockTable();
  return *instance;
}

std::string path_key(const std::filesystem::path& path) {
  return "file:" + std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace

ScopedLock lock_file(const std::filesystem::path& path) { return table().acquire(path_key(path)); }

ScopedLock lock_environment(const std::string& env_id) {
  return table().acquire("env:" + current_settings().working_directory.string() + "\n" + env_id);
}

ScopedLock lock_environment_ids() {
  return table().acquire("env-ids:" + current_settings().working_directory.string());
}

}  // namespace vornelle
