// A fresh folder under the system's temporary folder, removed with its content
// when the object dies.
#pragma once

#include <filesystem>
#include <string>

namespace vornelle::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
// Reads a whole file; empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace vornelle::testing
