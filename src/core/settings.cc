/*
 * Resolves the settings in force: one process-wide Settings object, guarded by a mutex and built
 * from the environment on first use, and a thread-local pointer that ScopedSettings sets and
 * restores to override it for one thread. current_settings reads the thread pointer first and
 * takes the lock only when it falls back.
 */
#include "core/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace vornelle {
namespace {

std::mutex process_mutex;
Settings* process_settings = nullptr;  // set once, never freed
// Points at the innermost ScopedSettings of this thread; each one keeps the pointer it replaced,
// so nested scopes unwind in reverse order of construction.
thread_local const Settings* thread_settings = nullptr;

// Lookup order: USERPROFILE (Windows only), HOME, the password entry of the current user, then the
// current folder; set but empty variables are skipped.
std::filesystem::path home_folder() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile && *profile) return profile;
#endif
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return std::filesystem::current_path();
}

}  // namespace

std::filesystem::path working_directory_for_home(const std::filesystem::path& home,
                                                 bool windows) {
  if (windows) return home / "AppData" / "Roaming" / WORKING_DIRECTORY_NAME;
  return home / WORKING_DIRECTORY_NAME;
}

Settings settings_from_environment() {
  Settings settings;
#ifdef _WIN32
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
  settings.working_directory =
      working_directory_for_home(std::filesystem::absolute(home_folder()), windows);
  const char* url = std::getenv(CATALOG_URL_VARIABLE);
  settings.catalog_base_url = (url && *url) ? url : DEFAULT_CATALOG_BASE_URL;
  while (!settings.catalog_base_url.empty() && settings.catalog_base_url.back() == '/') {
    settings.catalog_base_url.pop_back();
  }
  return settings;
}

void set_process_settings(Settings settings) {
  std::lock_guard<std::mutex> lock(process_mutex);
  // A later call assigns into the existing object rather than allocating another.
  if (process_settings) {
    *process_settings = std::move(settings);
  } else {
    process_settings = new Settings(std::move(settings));
  }
}

const Settings& current_settings() {
  if (thread_settings) return *thread_settings;
  std::lock_guard<std::mutex> lock(process_mutex);
  if (!process_settings) process_settings = new Settings(settings_from_environment());
  return *process_settings;
}

ScopedSettings::ScopedSettings(Settings settings)
    : settings_(std::move(settings)), previous_(thread_settings) {
  thread_settings = &settings_;
}

ScopedSettings::~ScopedSettings() { thread_settings = previous_; }

}  // namespace vornelle
