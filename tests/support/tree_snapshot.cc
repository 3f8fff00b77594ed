/*
 * Records folder trees as sorted maps from relative path to a type-and-content description, so two
 * snapshots can be compared and their differences printed. snapshot_tree stats entries without
 * following links and hashes file contents; snapshot_difference compares two such maps key by key.
 * links_leading_outside and broken_json_files walk a tree independently for escaping links and
 * unreadable JSON.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/json_file.h"
#include "support/temp_dir.h"

namespace vornelle::testing {
namespace fs = std::filesystem;
namespace {

// FNV-1a over the file's bytes: enough to tell a changed file.
std::string content_hash(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t hash = 1469598103934665603ull;
  char buffer[65536];
  // The loop also runs once for the final short read, when read fails but gcount is still above 0;
  // a file that cannot be opened hashes as if it were empty.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      hash = (hash ^ static_cast<unsigned char>(buffer[i])) * 1099511628211ull;
    }
  }
  return std::to_string(hash);
}

bool is_within(const fs::path& path, const fs::path& base) {
  const fs::path relative = path.lexically_normal().lexically_relative(base.lexically_normal());
  // A path equal to base gives "." and counts as within; a first component ".." means outside,
  // e.g. /r/../x against /r gives "../x". An empty result, as for paths with no common root,
  // counts as outside.
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::map<std::string, std::string> snapshot_tree(const fs::path& root,
                                                 const std::vector<fs::path>& skip) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // Matching compares paths exactly as the iterator spells them, so skip entries must be built
    // as root / ...; a skipped folder is not entered.
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string key = path.lexically_relative(root).string();
    struct stat st;
    // lstat keeps links unfollowed; an entry removed between listing and stat is recorded as
    // "vanished" instead of failing the walk.
    if (::lstat(path.c_str(), &st) != 0) {
      out[key] = "vanished";
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // If the target cannot be read the entry is just "link:".
      out[key] = "link:" + fs::read_symlink(path, ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[key] = "dir";
    } else if (S_ISREG(st.st_mode)) {
      // The mode is printed in decimal: permissions 0644 give "420".
      out[key] = "file:" + std::to_string(st.st_mode & 07777) + ":" + std::to_string(st.st_size) +
                 ":" + content_hash(path);
    } else {
      // The whole st_mode, type bits included, is printed.
      out[key] = "other:" + std::to_string(st.st_mode);
    }
  }
  return out;
}

std::string snapshot_difference(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
  // The union of both key sets, in sorted order; a key missing on one side prints as "(absent)",
  // and equal snapshots give "".
  std::set<std::string> keys;
  for (const auto& [key, value] : before) keys.insert(key);
  for (const auto& [key, value] : after) keys.insert(key);
  std::string out;
  for (const auto& key : keys) {
    const auto b = before.find(key);
    const auto a = after.find(key);
    const std::string was = b == before.end() ? "(absent)" : b->second;
    const std::string is = a == after.end() ? "(absent)" : a->second;
    if (was != is) out += key + ": " + was + " -> " + is + "\n";
  }
  return out;
}

std::vector<fs::path> links_leading_outside(const fs::path& root) {
  std::vector<fs::path> out;
  // The root is resolved the same way as each target, so a root reached through a link still
  // compares correctly.
  const fs::path base = fs::weakly_canonical(root);
  std::error_code ec;
  // The iterator does not enter linked folders, so each link is seen once, at its own place.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_symlink(type_ec)) continue;
    const fs::path resolved = fs::weakly_canonical(it->path(), type_ec);
    if (type_ec) continue;  // a loop leads nowhere
    if (!is_within(resolved, base)) out.push_back(it->path());
  }
  return out;
}

std::vector<std::string> broken_json_files(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a JSON file is read as well.
    if (it->path().extension() != ".json" || !it->is_regular_file(type_ec)) continue;
    try {
      (void)read_json_file(it->path());
    } catch (const std::exception& e) {
      out.push_back(it->path().string() + ": " + e.what());
    }
  }
  return out;
}

}  // namespace vornelle::testing
