#include "utils/working_directory.h"

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"
#include "core/settings.h"

namespace vornelle {
namespace fs = std::filesystem;

fs::path working_directory() { return current_settings().working_directory; }
fs::path resources_dir() { return working_directory() / "resources"; }
fs::path jdk_resources_dir() { return resources_dir() / "jdk"; }
fs::path jmeter_resources_dir() { return resources_dir() / "jmeter"; }
fs::path local_resources_path() { return resources_dir() / LOCAL_RESOURCES_JSON; }
fs::path remote_resources_path() { return resources_dir() / REMOTE_RESOURCES_JSON; }
fs::path environments_dir() { return working_directory() / "environments"; }

bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

Json empty_catalog_document() {
  Json document = Json::object();
  document["jdk"] = Json::object();
  document["jmeter"] = Json::object();
  return document;
}

namespace {

// The entry for `id` in the document's "jdk" object, or nullptr when absent.
// Throws when the document or its "jdk" member is not an object.
const Json* jdk_entry_in(const Json& document, const std::string& id) {
  if (!document.is_object()) throw Error("catalog document is not a JSON object");
  const auto jdk = document.find("jdk");
  if (jdk == document.end()) return nullptr;
  if (!jdk->is_object()) throw Error("\"jdk\" member is not a JSON object");
  const auto entry = jdk->find(id);
  return entry == jdk->end() ? nullptr : &*entry;
}

}  // namespace

void create_initial_local_resources_json() {
  make_directories(resources_dir());
  const fs::path path = local_resources_path();
  auto lock = lock_file(path);
  std::error_code ec;
  if (fs::exists(path, ec)) return;
  write_json_file(path, empty_catalog_document());
}

Json get_jdk_info_from_resources(const std::string& jdk_id) {
  if (jdk_id.empty()) return Json::object();
  const struct {
    fs::path path;
    const char* label;
  } sources[] = {{local_resources_path(), "local"}, {remote_resources_path(), "remote"}};
  for (const auto& source : sources) {
    std::error_code ec;
    if (!fs::exists(source.path, ec)) continue;
    try {
      const Json document = read_json_file(source.path);
      const Json* entry = jdk_entry_in(document, jdk_id);
      if (entry && entry->is_object() && !entry->empty()) return *entry;
    } catch (const std::exception& e) {
      log::root()->error("Error reading {} resources: {}", source.label, e.what());
      throw;
    }
  }
  return Json::object();
}

void update_local_resources(const std::function<void(Json& registry)>& change) {
  const fs::path path = local_resources_path();
  auto lock = lock_file(path);
  std::error_code ec;
  Json registry = fs::exists(path, ec) ? read_json_file(path) : empty_catalog_document();
  change(registry);
  write_json_file(path, registry);
}

void add_jdk_to_local_resources(const std::string& jdk_id, const Json& entry) {
  update_local_resources([&](Json& registry) {
    if (!registry.is_object() || !registry.contains("jdk") || !registry["jdk"].is_object()) {
      throw Error("local_resources.json has no \"jdk\" object");
    }
    registry["jdk"][jdk_id] = entry;
  });
  log::root()->info("Added JDK {} to local resources", jdk_id);
}

std::string normalize_path_to_relative_string(const fs::path& path) {
  const fs::path resolved = resolve_path(path);
  const fs::path base = resolve_path(working_directory());
  if (resolved == base) return ".";
  if (path_is_within(resolved, base)) return resolved.lexically_relative(base).string();
  return resolved.string();
}

fs::path resolve_path_from_working_directory(const std::string& text) {
  const fs::path path(text);
  if (path.is_absolute()) return resolve_path(path);
  return resolve_path(working_directory() / path);
}

}  // namespace vornelle
