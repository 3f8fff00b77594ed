// jvm.json to JMeter's start-up scripts: setenv.sh and setenv.bat in the
// environment's JMeter bin folder, rendered from the templates that ship with
// the program; and the search for that bin folder.
//
// Records go to channel "services.jvm_config_service". Every operation may be
// called from several threads; the only shared state is the template engine,
// set up by the first rendering that finds the templates folder and published
// as one value. Two generations for the same environment must not overlap
// (the caller holds the environment's lock).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_file.h"

namespace vornelle {

// The values of jvm.json that reach the scripts; a missing key or an empty
// value (null, false, 0, "", [], {}) is empty text.
struct JvmConfigValues {
  std::string java_home;
  std::string heap;
  std::string gc_algo;
  std::string jvm_args;
};

// The five named values handed to each template. Empty text means "set
// nothing": the templates see an empty value as false in {{#name}} sections.
struct SetenvContext {
  std::string jvm_json_path;   // the jvm.json path as given
  std::string java_home;       // relative to the bin folder, absolute, or empty
  std::string heap_value;      // normalised "heap"
  std::string gc_algo;         // "gc_algo" unchanged
  std::string jvm_args_value;  // normalised "jvm_args"

  bool operator==(const SetenvContext&) const = default;
};

class JvmConfigService {
 public:
  static constexpr const char* SETENV_SH_TEMPLATE = "setenv.sh.j2";
  static constexpr const char* SETENV_BAT_TEMPLATE = "setenv.bat.j2";

  // The bin folder of the JMeter bundle under `jmeter_dir` (utils/
  // jmeter_distribution.h). Throws MissingFileError "JMeter bin directory not
  // found in {jmeter_dir}" when there is none.
  static std::filesystem::path find_jmeter_bin_directory(const std::filesystem::path& jmeter_dir);

  // Writes setenv.sh (mode 755), then setenv.bat, into `jmeter_bin_dir` from
  // the jvm.json at `jvm_config_file`. Passes on every failure of the steps
  // below unchanged; a failure ends the generation where it happens and undoes
  // nothing (a script is always replaced whole or left as it was).
  static void generate_set_env_scripts(const std::filesystem::path& jvm_config_file,
                                       const std::filesystem::path& jmeter_bin_dir);

  // Rewrites every fractional size "(\d+\.?\d*)([mg])" with a "." in it as
  // whole MiB, rounded half to even: "1.0g" gives "1024m", "2.5m" "2m",
  // "1.2.3g" "1.2355m". Sizes without "." and all other text stay as they are.
  // Never fails.
  static std::string normalize_memory_value(const std::string& value);

  // The parsed jvm.json. Throws MissingFileError "jvm.json not found at
  // {path}" when the file does not exist, and InvalidValueError "Error reading
  // jvm.json: {detail}" (the cause attached) when it cannot be read or parsed;
  // both texts are logged at ERROR first.
  static Json load_jvm_config_from_json(const std::filesystem::path& jvm_config_file);

  // "java_home", "heap", "gc_algo" and "jvm_args" as text. Throws Error when
  // the document is not an object or a value is neither text nor empty.
  static JvmConfigValues extract_jvm_config_values(const Json& document);

  // The Java home as the scripts take it, relative to their own bin folder:
  // a relative stored Java home lies under the working directory; the result
  // is the path from the resolved bin folder to it ("." for the same folder),
  // or the absolute Java home when no relative path exists (another drive).
  // Empty text for an empty Java home. Never fails.
  static std::string calculate_relative_path_from_script_to_java_home(
      const std::string& java_home, const std::filesystem::path& jmeter_bin_dir);

  // The template context; `java_home` is the stored Java home, made relative
  // to `jmeter_bin_dir` as above. Never fails.
  static SetenvContext build_template_context(const std::filesystem::path& jvm_config_file,
                                              const std::string& java_home,
                                              const std::string& heap_value,
                                              const std::string& gc_algo,
                                              const std::string& jvm_args_value,
                                              const std::filesystem::path& jmeter_bin_dir);

  // The first existing folder of: {E}/templates, {parent of E}/templates and,
  // unless the text of E's path ends in "backend", {E}/backend/templates, E
  // being the folder of the running executable. Logs DEBUG "Using templates
  // directory: {folder}". Throws MissingFileError (five lines: "Templates
  // directory not found.", "Tried: [...]", a hint, "Executable location: ...",
  // "Executable parent: ...") when none exists.
  static std::filesystem::path find_templates_directory();

  // Render the template, then replace the script atomically (setenv.sh with
  // mode 755) and log INFO "Generated setenv.sh at {path}" (".bat" alike). A
  // missing templates folder throws its MissingFileError, a template file
  // missing from it an IoError (not a MissingFileError) whose text is the
  // file name, a template that cannot be rendered an Error, a failed write
  // the file system's IoError kind. Every failure is logged at ERROR as
  // "Error writing setenv.sh: {error}" and passed on; a failure before the
  // write leaves the previous script untouched.
  static void render_and_write_setenv_sh(const SetenvContext& context,
                                         const std::filesystem::path& output_path);
  static void render_and_write_setenv_bat(const SetenvContext& context,
                                          const std::filesystem::path& output_path);
};

// Test seams for the template lookup.
namespace jvm_config_testing {

// Makes find_templates_directory see `executable` as the running program's
// path, process-wide, while it lives.
class ScopedExecutablePath {
 public:
  explicit ScopedExecutablePath(std::filesystem::path executable);
  ~ScopedExecutablePath();
  ScopedExecutablePath(const ScopedExecutablePath&) = delete;
  ScopedExecutablePath& operator=(const ScopedExecutablePath&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

// Forgets the template engine, so the next rendering searches again.
void reset_template_engine();

// The templates folder the engine is bound to, if one is set up.
std::optional<std::filesystem::path> template_engine_folder();

}  // namespace jvm_config_testing
}  // namespace vornelle
