// Where the backend keeps its state and where it fetches its catalog.
//
// The working directory and the catalog base URL are decided once at start-up
// from the environment (the user's home folder, VORNELLE_CATALOG_URL). Tests and
// in-process servers may override them for one thread with ScopedSettings; an
// in-process server installs its own settings on every request thread.
#pragma once

#include <filesystem>
#include <string>

namespace vornelle {

// The catalog server used when VORNELLE_CATALOG_URL is not set.
inline constexpr const char* DEFAULT_CATALOG_BASE_URL = "https://catalog.vornelle.app";
inline constexpr const char* CATALOG_URL_VARIABLE = "VORNELLE_CATALOG_URL";
inline constexpr const char* WORKING_DIRECTORY_NAME = ".vornelle-environment-manager";

struct Settings {
  // Absolute path of the working directory.
  std::filesystem::path working_directory;
  // https URL of the catalog server, without a trailing "/".
  std::string catalog_base_url;
};

// Reads the settings from the process environment: the home folder (HOME, or
// USERPROFILE on Windows) and VORNELLE_CATALOG_URL. Trailing "/" characters of
// the URL are dropped. Creates nothing on disk.
Settings settings_from_environment();

// The working directory for a home folder: {home}/.vornelle-environment-manager,
// or {home}/AppData/Roaming/.vornelle-environment-manager on Windows.
std::filesystem::path working_directory_for_home(const std::filesystem::path& home, bool windows);

// Installs the process-wide settings. Called once at start-up, before serving.
void set_process_settings(Settings settings);

// The settings in force on this thread: the innermost ScopedSettings, else the
// process-wide ones (read from the environment on first use when none were set).
const Settings& current_settings();

// Overrides the settings for the current thread while it lives.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings settings);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings settings_;
  const Settings* previous_;
};

}  // namespace vornelle
