// The working directory, its layout, and the local resource registry.
//
// Layout under the working directory:
//   resources/local_resources.json   the local registry (catalog document)
//   resources/remote_resources.json  the cached remote catalog
//   resources/jdk/                   JDK archives and shared JDK folders
//   resources/jmeter/                cached JMeter zips
//   environments/{env_id}/           one folder per environment
// Registry writes hold the registry file's lock (core/locks.h) for the whole
// read-modify-write.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/json_file.h"
#include "core/paths.h"

namespace vornelle {

inline constexpr const char* LOCAL_RESOURCES_JSON = "local_resources.json";
inline constexpr const char* REMOTE_RESOURCES_JSON = "remote_resources.json";

// The absolute working directory in force (core/settings.h). Creates nothing.
std::filesystem::path working_directory();
std::filesystem::path resources_dir();          // {wd}/resources
std::filesystem::path jdk_resources_dir();      // {wd}/resources/jdk
std::filesystem::path jmeter_resources_dir();   // {wd}/resources/jmeter
std::filesystem::path local_resources_path();   // {wd}/resources/local_resources.json
std::filesystem::path remote_resources_path();  // {wd}/resources/remote_resources.json
std::filesystem::path environments_dir();       // {wd}/environments

// True when the platform's OS name is "windows" in any letter case.
bool is_windows();

// The registry's empty form: {"jdk": {}, "jmeter": {}}.
Json empty_catalog_document();

// Makes sure resources/ exists and writes the empty registry when the file is
// missing; an existing file is left untouched. Throws the IoError kinds.
void create_initial_local_resources_json();

// The JDK's catalog entry: the local registry's when it holds a non-empty
// object for the id, else the cached remote catalog's, else {}. An empty id
// gives {} without reading anything. When a file exists but cannot be read,
// parsed or has the wrong shape, logs ERROR "Error reading local resources:
// {error}" (or "... remote resources ...") on the root channel and rethrows.
Json get_jdk_info_from_resources(const std::string& jdk_id);

// Adds or replaces the registry's "jdk" entry for `jdk_id` (a new id is
// appended, a known one keeps its place), then logs INFO "Added JDK {jdk_id}
// to local resources". Starts from the empty form when the file is missing.
// Throws JsonParseError or the IoError kinds when the registry cannot be read
// or written, and Error when it has no "jdk" object; nothing is written then.
void add_jdk_to_local_resources(const std::string& jdk_id, const Json& entry);

// Runs a read-modify-write of the local registry under its lock: reads it
// (the empty form when missing), lets `change` edit it, writes it back with
// the general writer. Throws what reading or writing throws; when `change`
// throws, nothing is written.
void update_local_resources(const std::function<void(Json& registry)>& change);

// Stores a path relative to the working directory when it lies inside it
// ("." for the working directory itself), else as the resolved absolute path.
// Both sides are resolved (core/paths.h resolve_path) first.
std::string normalize_path_to_relative_string(const std::filesystem::path& path);

// Turns a stored path text back into an absolute, resolved path: absolute text
// as is, relative text against the working directory.
std::filesystem::path resolve_path_from_working_directory(const std::string& text);

}  // namespace vornelle
