// JSON documents and text files on disk.
//
// Reads take whole files. Every write replaces its file atomically: the text
// goes to a sibling file that is flushed to disk and then renamed over the
// target, so a reader (or a restart after a crash) sees the old file or the
// new one, never a truncated one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vornelle {

using Json = nlohmann::ordered_json;

// Parses JSON text. Throws JsonParseError (text without the library's
// "[json.exception...]" prefix) when it does not parse, invalid UTF-8 included,
// and when arrays and objects nest deeper than 512 levels.
Json parse_json(const std::string& text);

// Reads a whole file. Throws MissingFileError, PermissionDeniedError or
// IoError as the operating system reports.
std::string read_text_file(const std::filesystem::path& path);

// Reads and parses a JSON file: the errors of read_text_file, or JsonParseError.
Json read_json_file(const std::filesystem::path& path);

// The general writer's text: 2-space indentation, keys in insertion order,
// non-ASCII escaped as \uXXXX, no final line break.
std::string dump_json_general(const Json& document);
// The record serialiser's text: the same layout, non-ASCII written as is.
std::string dump_json_record(const Json& document);
// Compact text for answers and log records (non-ASCII escaped).
std::string dump_json_compact(const Json& document);

// Replaces `path` atomically with `content` (see above), then applies
// `permissions` when given. The parent folder must exist. Throws the IoError
// kinds of the operating system; no temporary file is left behind on failure.
void write_text_file_atomic(const std::filesystem::path& path, const std::string& content,
                            std::optional<std::filesystem::perms> permissions = std::nullopt);

// Writes a document with the general writer, atomically.
void write_json_file(const std::filesystem::path& path, const Json& document);
// Writes a document with the record serialiser, atomically.
void write_json_record(const std::filesystem::path& path, const Json& document);

// True for the values that count as empty: null, false, 0, "", [] and {}.
bool is_empty_value(const Json& value);

}  // namespace vornelle
