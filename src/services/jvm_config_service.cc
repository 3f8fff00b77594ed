/*
 * Turns a jvm.json file into JMeter's setenv.sh and setenv.bat: generate_set_env_scripts loads and
 * checks the JSON, normalises the size values, makes the Java home relative to the bin folder,
 * then renders each script from a mustache template and writes it. Templates come from a folder
 * found beside the running executable. The engine bound to that folder is built by the first
 * rendering and cached process-wide in an atomic shared pointer. For setenv.bat, each value is
 * escaped for the number of cmd expansions declared by the template section around it, tracked in
 * a per-render depth shared by the escape function and the section lambdas.
 */
#include "services/jvm_config_service.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <kainjow/mustache.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/paths.h"
#include "utils/jmeter_distribution.h"
#include "utils/script_quoting.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::channel("services.jvm_config_service"); }

// --- Where the program runs from ---------------------------------------------

std::mutex executable_override_mutex;
// Test-only replacement for the executable path, read and written only while holding
// executable_override_mutex.
std::optional<fs::path> executable_override;

fs::path running_executable() {
  {
    std::lock_guard<std::mutex> lock(executable_override_mutex);
    // The inner block releases the lock before the platform query, so the override is the only
    // thing the mutex guards.
    if (executable_override) return *executable_override;
  }
#if defined(_WIN32)
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
  return fs::path(std::wstring(buffer, length));
#elif defined(__APPLE__)
  uint32_t size = 0;
  // A first call with no buffer only reports the size needed; the second call fills a buffer of
  // that size.
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  // On failure the current directory stands in for the executable, so the templates search starts
  // from there.
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return fs::current_path();
  return resolve_path(buffer.c_str());
#else
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  // If the /proc link cannot be read, the current directory is used instead, as on macOS.
  return ec ? fs::current_path() : executable;
#endif
}

// --- The template engine ----------------------------------------------------

// Bound to one templates folder; reads a template by its file name each time
// it is asked, so a template edited on disk takes effect at the next rendering.
class TemplateEngine {
 public:
  explicit TemplateEngine(fs::path folder) : folder_(std::move(folder)) {}

  const fs::path& folder() const { return folder_; }

  // Throws IoError (never MissingFileError) with the template's file name
  // when it does not exist; other read failures keep their IoError kind.
  std::string source(const std::string& name) const {
    const fs::path path = folder_ / name;
    std::error_code ec;
    // An error while checking counts as absent, so any lookup failure here surfaces as IoError
    // carrying only the file name.
    if (!fs::is_regular_file(path, ec)) throw IoError(name);
    return read_text_file(path);
  }

 private:
  fs::path folder_;
};

std::atomic<std::shared_ptr<const TemplateEngine>> template_engine_cache;

std::shared_ptr<const TemplateEngine> template_engine() {
  // Fast path: once an engine is published, later renderings skip the folder search entirely.
  if (auto engine = template_engine_cache.load()) return engine;
  // Two threads may both get here; each sets up an engine for the same folder
  // and either one serves.
  auto engine =
      std::make_shared<const TemplateEngine>(JvmConfigService::find_templates_directory());
  template_engine_cache.store(engine);
  return engine;
}

// --- Rendering --------------------------------------------------------------

enum class ScriptDialect { kSh, kBat };

// How far a value travels through cmd after setenv.bat stores it; chosen by
// the {{#expanded_once}} and {{#expanded_twice}} sections of setenv.bat.j2.
struct CmdDepth {
  // Zero means the value is outside both sections; 1 or 2 is set by the enclosing section lambda.
  int expansions = 0;
};

mustache::data value_data(const std::string& value) {
  return value.empty() ? mustache::data(false) : mustache::data(value);
}

mustache::lambda2 with_expansions(const std::shared_ptr<CmdDepth>& depth, int expansions) {
  // Sets the depth only while the section body renders, then restores the outer value, so a
  // section nested in another returns to the outer count afterwards.
  return [depth, expansions](const std::string& text, const mustache::renderer& render) {
    const int outer = depth->expansions;
    depth->expansions = expansions;
    std::string rendered = render(text);
    depth->expansions = outer;
    return rendered;
  };
}

std::string render_template(const std::string& name, const SetenvContext& context,
                            ScriptDialect dialect) {
  const std::string source = template_engine()->source(name);
  mustache::mustache tmpl(source);
  // The template is checked once after parsing, and again after rendering, because errors can also
  // arise during render.
  if (!tmpl.is_valid()) throw Error(fmt::format("{}: {}", name, tmpl.error_message()));

  mustache::data data;
  data.set("jvm_json_path", value_data(context.jvm_json_path));
  data.set("java_home", value_data(context.java_home));
  data.set("heap_value", value_data(context.heap_value));
  data.set("gc_algo", value_data(context.gc_algo));
  data.set("jvm_args_value", value_data(context.jvm_args_value));
  if (dialect == ScriptDialect::kSh) {
    tmpl.set_custom_escape(sh_quote);
  } else {
    auto depth = std::make_shared<CmdDepth>();
    // Outside the sections a value is a path used only inside double quotes.
    tmpl.set_custom_escape([depth](const std::string& value) {
      // Example: inside {{#expanded_twice}} a value goes to cmd_set_literal with 2, while the same
      // value outside any section goes to cmd_set_path_literal.
      return depth->expansions == 0 ? cmd_set_path_literal(value)
                                    : cmd_set_literal(value, depth->expansions);
    });
    data.set("expanded_once", mustache::data(with_expansions(depth, 1)));
    data.set("expanded_twice", mustache::data(with_expansions(depth, 2)));
  }
  std::string text = tmpl.render(data);
  if (!tmpl.is_valid()) throw Error(fmt::format("{}: {}", name, tmpl.error_message()));
#ifdef _WIN32
  // On Windows every newline becomes CRLF, and this applies to setenv.sh as well as setenv.bat.
  std::string crlf;
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  text = std::move(crlf);
#endif
  return text;
}

void render_and_write(const SetenvContext& context, const fs::path& output_path,
                      const char* template_name, const char* script_name, ScriptDialect dialect,
                      std::optional<fs::perms> permissions) {
  try {
    // Rendering first: a template that fails leaves the previous script whole.
    const std::string text = render_template(template_name, context, dialect);
    write_text_file_atomic(output_path, text, permissions);
    logger()->info("Generated {} at {}", script_name, output_path.string());
  } catch (...) {
    logger()->error("Error writing {}: {}", script_name, error_text(std::current_exception()));
    throw;
  }
}

// --- Values -----------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "1.5" read as a double and scaled, rounded half to even, as whole MiB text;
// nothing when the number is too large to be a size at all.
std::optional<std::string> whole_mebibytes(const std::string& number, char unit) {
  // The number text holds only digits and at most one dot, so strtod reads all of it. Example:
  // "2.5" with 'g' gives 2560, giving "2560m".
  const double value = std::strtod(number.c_str(), nullptr) * (unit == 'g' ? 1024.0 : 1.0);
  const double rounded = std::nearbyint(value);
  // A digit run too long for a double becomes infinity. Returning nothing makes the caller keep
  // the original text.
  if (!std::isfinite(rounded)) return std::nullopt;
  return fmt::format("{:.0f}m", rounded);
}

fs::path without_trailing_separator(fs::path path) {
  path = path.lexically_normal();
  // Example: "/a/b/" normalises with an empty filename and becomes "/a/b", so both paths end in a
  // real element before lexically_relative compares them.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

}  // namespace

fs::path JvmConfigService::find_jmeter_bin_directory(const fs::path& jmeter_dir) {
  if (auto bin = find_jmeter_bin_dir(jmeter_dir)) return *bin;
  throw MissingFileError("JMeter bin directory not found in " + jmeter_dir.string());
}

void JvmConfigService::generate_set_env_scripts(const fs::path& jvm_config_file,
                                                const fs::path& jmeter_bin_dir) {
  const Json document = load_jvm_config_from_json(jvm_config_file);
  const JvmConfigValues values = extract_jvm_config_values(document);
  // Empty values skip normalisation and stay empty, so the templates treat them as unset.
  const std::string heap_value = values.heap.empty() ? "" : normalize_memory_value(values.heap);
  const std::string jvm_args_value =
      values.jvm_args.empty() ? "" : normalize_memory_value(values.jvm_args);
  const SetenvContext context =
      build_template_context(jvm_config_file, values.java_home, heap_value, values.gc_algo,
                             jvm_args_value, jmeter_bin_dir);
  // setenv.sh is written first, so if it fails, setenv.bat is not written at all.
  render_and_write_setenv_sh(context, jmeter_bin_dir / "setenv.sh");
  render_and_write_setenv_bat(context, jmeter_bin_dir / "setenv.bat");
}

std::string JvmConfigService::normalize_memory_value(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    if (!is_digit(value[i])) {
      out += value[i++];
      continue;
    }
    // The longest digit run from here; a match starting later inside the run
    // would end at the same place, so the run either matches whole or not at all.
    size_t end = i;
    while (end < value.size() && is_digit(value[end])) ++end;
    // Extends past one optional dot and its digits, so "1." and "1.5" both reach the unit check.
    size_t unit = end;
    const bool has_dot = unit < value.size() && value[unit] == '.';
    if (has_dot) {
      ++unit;
      while (unit < value.size() && is_digit(value[unit])) ++unit;
    }
    if (unit < value.size() && (value[unit] == 'm' || value[unit] == 'g')) {
      const std::string number = value.substr(i, unit - i);
      // Sizes without a dot are copied unchanged with their unit. Example: "-Xmx2.5g" becomes
      // "-Xmx2560m", while "512m" stays "512m".
      const auto replacement = has_dot ? whole_mebibytes(number, value[unit]) : std::nullopt;
      out += replacement ? *replacement : value.substr(i, unit + 1 - i);
      i = unit + 1;
    } else {
      // No unit follows, so only the integer digits are copied. The dot and the digits after it
      // are then handled on later passes, which is how "1.2.3g" keeps its leading "1.".
      out.append(value, i, end - i);
      i = end;
    }
  }
  return out;
}

Json JvmConfigService::load_jvm_config_from_json(const fs::path& jvm_config_file) {
  std::error_code ec;
  // An error while checking is treated the same as a missing file.
  if (!fs::exists(jvm_config_file, ec)) {
    const std::string message = "jvm.json not found at " + jvm_config_file.string();
    logger()->error("{}", message);
    throw MissingFileError(message);
  }
  try {
    return read_json_file(jvm_config_file);
  } catch (...) {
    const std::string message = "Error reading jvm.json: " + error_text(std::current_exception());
    logger()->error("{}", message);
    // Any read or parse failure is wrapped with the original exception attached as its cause.
    throw InvalidValueError(message, std::current_exception());
  }
}

JvmConfigValues JvmConfigService::extract_jvm_config_values(const Json& document) {
  if (!document.is_object()) {
    throw Error("jvm.json must hold a JSON object, not " + std::string(document.type_name()));
  }
  const auto text = [&document](const char* key) -> std::string {
    const auto found = document.find(key);
    if (found == document.end() || is_empty_value(*found)) return "";
    // Example: "heap": 512 is neither empty nor text, so the error message shows 512.
    if (!found->is_string()) {
      throw Error(
          fmt::format("\"{}\" in jvm.json must be text, not {}", key, dump_json_compact(*found)));
    }
    return found->get<std::string>();
  };
  return JvmConfigValues{text("java_home"), text("heap"), text("gc_algo"), text("jvm_args")};
}

std::string JvmConfigService::calculate_relative_path_from_script_to_java_home(
    const std::string& java_home, const fs::path& jmeter_bin_dir) {
  if (java_home.empty()) return "";
  const fs::path stored(java_home);
  const fs::path absolute_home =
      stored.is_absolute() ? stored : resolve_path(working_directory() / stored);
  try {
    const fs::path from = without_trailing_separator(resolve_path(jmeter_bin_dir));
    const fs::path to = without_trailing_separator(absolute_home);
    const fs::path relative = to.lexically_relative(from);
    // lexically_relative returns empty when the two paths have no common root, so the absolute
    // path is used instead.
    if (relative.empty()) return absolute_home.string();
    return relative.string();
  } catch (const IoError&) {
    return absolute_home.string();
  } catch (const fs::filesystem_error&) {
    return absolute_home.string();
  }
}

SetenvContext JvmConfigService::build_template_context(
    const fs::path& jvm_config_file, const std::string& java_home, const std::string& heap_value,
    const std::string& gc_algo, const std::string& jvm_args_value, const fs::path& jmeter_bin_dir) {
  return SetenvContext{
      jvm_config_file.string(),
      calculate_relative_path_from_script_to_java_home(java_home, jmeter_bin_dir),
      heap_value,
      gc_algo,
      jvm_args_value,
  };
}

fs::path JvmConfigService::find_templates_directory() {
  const fs::path executable = running_executable();
  const fs::path folder = executable.parent_path();
  // Candidates are tried in list order; the first existing directory wins.
  std::vector<fs::path> candidates = {folder / "templates", folder.parent_path() / "templates"};
  const std::string folder_text = folder.string();
  const std::string suffix = "backend";
  // The check is a plain text suffix, so a folder named "mybackend" also skips the third
  // candidate.
  if (folder_text.size() < suffix.size() ||
      folder_text.compare(folder_text.size() - suffix.size(), suffix.size(), suffix) != 0) {
    candidates.push_back(folder / "backend" / "templates");
  }
  std::string tried;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) {
      logger()->debug("Using templates directory: {}", candidate.string());
      return candidate;
    }
    // Collects the tried paths, comma-separated, for the error message.
    tried += (tried.empty() ? "" : ", ") + candidate.string();
  }
  throw MissingFileError(fmt::format(
      "Templates directory not found.\nTried: [{}]\nPlease ensure templates are included in the "
      "build or available at the expected location.\nExecutable location: {}\nExecutable "
      "parent: {}",
      tried, executable.string(), folder_text));
}

void JvmConfigService::render_and_write_setenv_sh(const SetenvContext& context,
                                                  const fs::path& output_path) {
  render_and_write(context, output_path, SETENV_SH_TEMPLATE, "setenv.sh", ScriptDialect::kSh,
                   fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                       fs::perms::others_read | fs::perms::others_exec);
}

void JvmConfigService::render_and_write_setenv_bat(const SetenvContext& context,
                                                   const fs::path& output_path) {
  render_and_write(context, output_path, SETENV_BAT_TEMPLATE, "setenv.bat", ScriptDialect::kBat,
                   std::nullopt);
}

namespace jvm_config_testing {

ScopedExecutablePath::ScopedExecutablePath(fs::path executable) {
  std::lock_guard<std::mutex> lock(executable_override_mutex);
  // Saves the previous override, so nested scopes each restore the value they replaced. A cached
  // engine ignores the new path until reset_template_engine is called.
  previous_ = std::exchange(executable_override, std::move(executable));
}

ScopedExecutablePath::~ScopedExecutablePath() {
  std::lock_guard<std::mutex> lock(executable_override_mutex);
  executable_override = std::move(previous_);
}

// Storing null makes the next template_engine call search for the folder again.
void reset_template_engine() { template_engine_cache.store(nullptr); }

std::optional<fs::path> template_engine_folder() {
  // Reads the cache without building an engine, so a test can tell whether a rendering has
  // happened.
  if (auto engine = template_engine_cache.load()) return engine->folder();
  return std::nullopt;
}

}  // namespace jvm_config_testing
}  // namespace vornelle
