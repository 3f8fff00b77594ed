// Path rules shared by every layer.
#pragma once

#include <filesystem>
#include <string>

namespace vornelle {

// True when `name` may be used as one file or folder name: non-empty, without
// "/", "\" or a NUL byte, and neither "." nor "..". Ids from catalogs and
// URLs, and folder names read from archives, pass this test before they touch
// a path.
bool is_plain_name(const std::string& name);

// Makes a path absolute (against the current folder), follows the symbolic
// links of its existing part and drops "." and ".." components. The path need
// not exist. Never throws: on a file-system error it falls back to the
// lexically normalised absolute path.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Creates a folder and its missing parents; an existing folder is accepted.
// Throws the IoError kinds of the operating system.
void make_directories(const std::filesystem::path& path);

// True when the path exists, following symbolic links (a dangling link does
// not exist). Never throws.
bool path_exists(const std::filesystem::path& path);
// True when an entry of that name exists, links included (even dangling).
// Never throws.
bool entry_exists(const std::filesystem::path& path);

// True when `path` is `base` or lies below it, comparing normalised texts.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace vornelle
