/*
 * Path helpers that report file-system failures through error codes and never throw, except
 * make_directories, which passes a failure to throw_io_error.
 */
#include "core/paths.h"

#include <string_view>

#include "core/exceptions.h"

namespace vornelle {
namespace fs = std::filesystem;

// The forbidden set is built with an explicit length of 3 so that the NUL byte belongs to it; a
// plain literal would stop at that NUL.
bool is_plain_name(const std::string& name) {
  // The operating system ends a path at its first NUL: "..%00x" from a URL
  // would name the parent folder.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

fs::path resolve_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // When weakly_canonical fails, links stay unresolved and only "." and ".." are dropped.
  if (ec) return absolute.lexically_normal();
  return resolved.lexically_normal();
}

void make_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw_io_error(ec, path);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool path_is_within(const fs::path& path, const fs::path& base) {
  // Example: /a/b/c against /a gives b/c, inside; /a/bc against /a/b gives ../bc, outside; equal
  // paths give ".". An empty result, such as a relative path against an absolute base, counts as
  // outside.
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  const auto first = *rel.begin();
  return first != "..";
}

}  // namespace vornelle
