#include "utils/file_search.h"

#include <algorithm>

#include "core/exceptions.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

// Lists one folder as the walk sees it: non-folder entry names and the
// sub-folders to enter. Returns false when the folder cannot be listed.
bool list_folder(const fs::path& folder, std::vector<std::string>* files,
                 std::vector<fs::path>* subfolders) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    const bool is_folder = entry.is_directory(type_ec);  // follows links
    if (is_folder) {
      if (!entry.is_symlink(type_ec) && subfolders) subfolders->push_back(entry.path());
    } else if (files) {
      files->push_back(entry.path().filename().string());
    }
  }
  return !ec;
}

// Returns false when `on_file` asked to stop.
bool walk_files(const fs::path& folder,
                const std::function<bool(const fs::path&, const std::string&)>& on_file) {
  std::vector<std::string> files;
  std::vector<fs::path> subfolders;
  if (!list_folder(folder, &files, &subfolders)) return true;
  for (const auto& name : files) {
    if (!on_file(folder, name)) return false;
  }
  for (const auto& sub : subfolders) {
    if (!walk_files(sub, on_file)) return false;
  }
  return true;
}

bool walk_folders_impl(const fs::path& folder,
                       const std::function<bool(const fs::path&)>& visit) {
  std::vector<fs::path> subfolders;
  const bool listed = list_folder(folder, nullptr, &subfolders);
  if (!visit(folder)) return false;
  if (!listed) return true;
  for (const auto& sub : subfolders) {
    if (!walk_folders_impl(sub, visit)) return false;
  }
  return true;
}

std::function<bool(const fs::path&, const std::string&)> matcher(const FileMatch& match) {
  if (match.file_names) {
    const std::vector<std::string> names = *match.file_names;
    return [names](const fs::path&, const std::string& name) {
      return std::find(names.begin(), names.end(), name) != names.end();
    };
  }
  if (match.predicate) return match.predicate;
  throw InvalidValueError("Either file_names or predicate must be provided");
}

}  // namespace

std::optional<fs::path> find_file_in_directory(const fs::path& start, const FileMatch& match) {
  const auto matches = matcher(match);
  std::optional<fs::path> found;
  walk_files(start, [&](const fs::path& folder, const std::string& name) {
    if (!matches(folder, name)) return true;
    found = folder / name;
    return false;
  });
  return found;
}

std::optional<fs::path> find_file_in_directory(const fs::path& start,
                                               const std::vector<std::string>& file_names) {
  return find_file_in_directory(start, FileMatch{file_names, nullptr});
}

std::vector<fs::path> find_all_files_in_directory(const fs::path& start, const FileMatch& match) {
  const auto matches = matcher(match);
  std::vector<fs::path> found;
  walk_files(start, [&](const fs::path& folder, const std::string& name) {
    if (matches(folder, name)) found.push_back(folder / name);
    return true;
  });
  return found;
}

std::vector<fs::path> find_all_files_in_directory(const fs::path& start,
                                                  const std::vector<std::string>& file_names) {
  return find_all_files_in_directory(start, FileMatch{file_names, nullptr});
}

void walk_folders(const fs::path& start, const std::function<bool(const fs::path&)>& visit) {
  std::error_code ec;
  if (!fs::is_directory(start, ec)) return;
  walk_folders_impl(start, visit);
}

}  // namespace vornelle
