/*
 * Creates a uniquely named folder under the system temporary folder and removes it, content and
 * all, on destruction, plus whole-file write and read helpers.
 */
#include "support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornelle::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vornelle-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX inside the buffer, hence the mutable string, and creates the
  // folder for the owner only.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // Resolve /tmp links so paths compare equal to resolved ones.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  // Every call below reports through ec, so the destructor never throws and a failure only leaves
  // files behind.
  std::error_code ec;
  // Restore permissions that tests took away, so everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only real folders get owner rwx back, since removing their entries needs write and search
    // access; links are neither followed nor changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  // The iterator does not yield the root itself, so its permissions are restored separately.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// create_directories throws on failure, whereas a failed open makes the write a silent no-op.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vornelle::testing
