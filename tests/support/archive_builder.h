// Archives built inside tests: tar (plain, gzip, xz) and zip, written with
// libarchive from a list of entries stored exactly as given (hostile names
// such as "../x" or "/x" included), plus helpers that damage or cut a file.
//
//   ArchiveBuilder("jdk-17/")
//       .file("jdk-17/bin/java", "#!/bin/sh\n", 0755)
//       .symlink("jdk-17/bin/j", "java")
//       .write_tar_gz(tmp / "jdk.tar.gz");
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vornelle::testing {

enum class EntryType { kFile, kDir, kSymlink, kHardlink, kCharDevice, kBlockDevice, kFifo };

struct ArchiveEntry {
  std::string path;     // member name, stored as given
  std::string content;  // data of a file
  int mode = 0644;      // permission bits recorded in the archive
  EntryType type = EntryType::kFile;
  std::string link_target;  // symbolic or hard link target, stored as given
};

class ArchiveBuilder {
 public:
  ArchiveBuilder() = default;
  // Starts the archive with the folder entry `top_folder` (e.g. "jdk-17/").
  explicit ArchiveBuilder(const std::string& top_folder);

  ArchiveBuilder& file(const std::string& path, const std::string& content, int mode = 0644);
  // A folder entry; adding the same folder twice keeps one entry.
  ArchiveBuilder& dir(const std::string& path, int mode = 0755);
  ArchiveBuilder& symlink(const std::string& path, const std::string& target);
  // A tar hard link to the member named `target`.
  ArchiveBuilder& hardlink(const std::string& path, const std::string& target);
  ArchiveBuilder& char_device(const std::string& path);
  ArchiveBuilder& block_device(const std::string& path);
  ArchiveBuilder& fifo(const std::string& path);
  ArchiveBuilder& add(ArchiveEntry entry);

  const std::vector<ArchiveEntry>& entries() const { return entries_; }

  // Each writes the archive to `path` (creating missing parent folders) and
  // returns `path`. Tar archives use the pax format, so long names work.
  // Throws std::runtime_error when libarchive refuses an entry.
  std::filesystem::path write_tar(const std::filesystem::path& path) const;
  std::filesystem::path write_tar_gz(const std::filesystem::path& path) const;
  std::filesystem::path write_tar_xz(const std::filesystem::path& path) const;
  // Members are deflated; `store` keeps them uncompressed instead.
  std::filesystem::path write_zip(const std::filesystem::path& path, bool store = false) const;

 private:
  enum class Format { kTar, kTarGz, kTarXz, kZip, kZipStore };
  std::filesystem::path write(const std::filesystem::path& path, Format format) const;

  std::vector<ArchiveEntry> entries_;
};

// Flips one byte in the middle of the stored data of zip member `member`, so
// that reading it fails its CRC-32 (or its decompression). Throws
// std::runtime_error when the member is missing or empty.
void damage_zip_member(const std::filesystem::path& zip_path, const std::string& member);

// Records the Unix mode `mode` (file type bits included) for zip member
// `member` in the central directory, as a zip made on Unix records a device
// or a pipe that a zip writer would not take. Throws std::runtime_error when
// the member is missing.
void set_zip_member_mode(const std::filesystem::path& zip_path, const std::string& member,
                         uint32_t mode);

// Inverts the byte at `offset`.
void flip_byte(const std::filesystem::path& path, std::uintmax_t offset);

// Keeps only the first `size` bytes of the file.
void truncate_file(const std::filesystem::path& path, std::uintmax_t size);

}  // namespace vornelle::testing
