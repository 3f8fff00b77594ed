// File searches over a folder tree.
//
// The walk is top-down and depth-first: at each folder the entries that are
// not folders are tested first, in the order the file system lists them, then
// its sub-folders are visited one after another in listing order, each
// completely before the next. Symbolic links to folders are not entered, and
// folders never match. A folder that cannot be read is skipped silently; a
// missing start folder gives no match.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornelle {

using FilePredicate =
    std::function<bool(const std::filesystem::path& folder, const std::string& file_name)>;

// What a file must be to match: one of `file_names` exactly (letter case
// included) when names are given, else accepted by `predicate`.
struct FileMatch {
  std::optional<std::vector<std::string>> file_names;
  FilePredicate predicate;
};

// The first matching file's path (folder joined with the file name), or
// nothing. Throws InvalidValueError "Either file_names or predicate must be
// provided" when `match` holds neither. Thread-safe.
std::optional<std::filesystem::path> find_file_in_directory(const std::filesystem::path& start,
                                                            const FileMatch& match);
std::optional<std::filesystem::path> find_file_in_directory(
    const std::filesystem::path& start, const std::vector<std::string>& file_names);

// Every matching file's path, in walk order. Same failure as above.
std::vector<std::filesystem::path> find_all_files_in_directory(const std::filesystem::path& start,
                                                               const FileMatch& match);
std::vector<std::filesystem::path> find_all_files_in_directory(
    const std::filesystem::path& start, const std::vector<std::string>& file_names);

// Visits folders from `start` down, each before the folders inside it,
// siblings in listing order, without entering symbolic links to folders and
// skipping folders that cannot be listed. `visit` gets each folder (the start
// included) and returns false to stop the walk. Entries of a folder are read
// once, before `visit` is called for it.
void walk_folders(const std::filesystem::path& start,
                  const std::function<bool(const std::filesystem::path& folder)>& visit);

}  // namespace vornelle
