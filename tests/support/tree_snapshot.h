// Checks over whole folder trees, for tests that prove nothing was written
// where it must not be, and that what was written is sound.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vornelle::testing {

// Every entry under `root` except the subtrees in `skip`, keyed by its path
// relative to `root`: "dir", "link:{target}", "file:{mode}:{size}:{hash}"
// (files with their permission bits and a hash of their content) or
// "other:{mode}" (devices, pipes, sockets). Links are not followed. Two equal
// snapshots mean nothing was added, removed or changed.
std::map<std::string, std::string> snapshot_tree(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& skip = {});

// The entries of two snapshots that differ, one line each, for messages.
std::string snapshot_difference(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after);

// Symbolic links under `root` whose target, followed as the kernel would,
// lies outside `root` (dangling ones by where they point).
std::vector<std::filesystem::path> links_leading_outside(const std::filesystem::path& root);

// "*.json" files under `root` that cannot be read or do not parse, each with
// the parser's text.
std::vector<std::string> broken_json_files(const std::filesystem::path& root);

}  // namespace vornelle::testing
