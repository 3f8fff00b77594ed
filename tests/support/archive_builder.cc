#include "support/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace vornelle::testing {
namespace fs = std::filesystem;
namespace {

// A fixed time keeps archives identical from run to run.
constexpr time_t kMemberTime = 1700000000;

struct WriterFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

[[noreturn]] void fail(struct archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  throw std::runtime_error(what + ": " + (text != nullptr ? text : "unknown error"));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t le16(const std::string& data, size_t at) {
  return static_cast<unsigned char>(data.at(at)) |
         (static_cast<uint32_t>(static_cast<unsigned char>(data.at(at + 1))) << 8);
}

uint32_t le32(const std::string& data, size_t at) {
  return le16(data, at) | (le16(data, at + 2) << 16);
}

}  // namespace

ArchiveBuilder::ArchiveBuilder(const std::string& top_folder) { dir(top_folder); }

ArchiveBuilder& ArchiveBuilder::file(const std::string& path, const std::string& content,
                                     int mode) {
  return add({path, content, mode, EntryType::kFile, ""});
}

ArchiveBuilder& ArchiveBuilder::dir(const std::string& path, int mode) {
  for (const auto& entry : entries_) {
    if (entry.type == EntryType::kDir && entry.path == path) return *this;
  }
  return add({path, "", mode, EntryType::kDir, ""});
}

ArchiveBuilder& ArchiveBuilder::symlink(const std::string& path, const std::string& target) {
  return add({path, "", 0777, EntryType::kSymlink, target});
}

ArchiveBuilder& ArchiveBuilder::hardlink(const std::string& path, const std::string& target) {
  return add({path, "", 0644, EntryType::kHardlink, target});
}

ArchiveBuilder& ArchiveBuilder::char_device(const std::string& path) {
  return add({path, "", 0666, EntryType::kCharDevice, ""});
}

ArchiveBuilder& ArchiveBuilder::block_device(const std::string& path) {
  return add({path, "", 0660, EntryType::kBlockDevice, ""});
}

ArchiveBuilder& ArchiveBuilder::fifo(const std::string& path) {
  return add({path, "", 0644, EntryType::kFifo, ""});
}

ArchiveBuilder& ArchiveBuilder::add(ArchiveEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

fs::path ArchiveBuilder::write_tar(const fs::path& path) const { return write(path, Format::kTar); }
fs::path ArchiveBuilder::write_tar_gz(const fs::path& path) const {
  return write(path, Format::kTarGz);
}
fs::path ArchiveBuilder::write_tar_xz(const fs::path& path) const {
  return write(path, Format::kTarXz);
}
fs::path ArchiveBuilder::write_zip(const fs::path& path, bool store) const {
  return write(path, store ? Format::kZipStore : Format::kZip);
}

fs::path ArchiveBuilder::write(const fs::path& path, Format format) const {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::unique_ptr<struct archive, WriterFree> owner(archive_write_new());
  struct archive* a = owner.get();
  if (format == Format::kZip || format == Format::kZipStore) {
    archive_write_set_format_zip(a);
    if (format == Format::kZipStore) archive_write_set_options(a, "zip:compression=store");
  } else {
    archive_write_set_format_pax_restricted(a);
    if (format == Format::kTarGz) archive_write_add_filter_gzip(a);
    if (format == Format::kTarXz) archive_write_add_filter_xz(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) fail(a, path.string());

  for (const auto& item : entries_) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry* e = entry.get();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(item.mode));
    archive_entry_set_mtime(e, kMemberTime, 0);
    switch (item.type) {
      case EntryType::kFile:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size()));
        break;
      case EntryType::kDir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case EntryType::kSymlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.link_target.c_str());
        break;
      case EntryType::kHardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.link_target.c_str());
        break;
      case EntryType::kCharDevice:
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case EntryType::kBlockDevice:
        archive_entry_set_filetype(e, AE_IFBLK);
        archive_entry_set_rdev(e, makedev(7, 0));
        break;
      case EntryType::kFifo:
        archive_entry_set_filetype(e, AE_IFIFO);
        break;
    }
    // A warning (a name that is not valid in the locale) still writes it.
    if (archive_write_header(a, e) < ARCHIVE_WARN) fail(a, "entry " + item.path);
    if (item.type == EntryType::kFile && !item.content.empty() &&
        archive_write_data(a, item.content.data(), item.content.size()) < 0) {
      fail(a, "data of " + item.path);
    }
  }
  if (archive_write_close(a) != ARCHIVE_OK) fail(a, path.string());
  return path;
}

namespace {

// The offset of member `member`'s central-directory header.
size_t central_header(const std::string& data, const fs::path& zip_path,
                      const std::string& member) {
  const size_t end_record = data.rfind(std::string("PK\x05\x06", 4));
  if (end_record == std::string::npos) throw std::runtime_error("not a zip: " + zip_path.string());
  const uint32_t count = le16(data, end_record + 10);
  size_t at = le32(data, end_record + 16);
  for (uint32_t i = 0; i < count; ++i) {
    if (data.compare(at, 4, "PK\x01\x02", 4) != 0) break;
    const uint32_t name_size = le16(data, at + 28);
    if (data.compare(at + 46, name_size, member) == 0 && member.size() == name_size) return at;
    at += 46 + name_size + le16(data, at + 30) + le16(data, at + 32);
  }
  throw std::runtime_error("no zip member " + member + " in " + zip_path.string());
}

}  // namespace

void damage_zip_member(const fs::path& zip_path, const std::string& member) {
  const std::string data = read_all(zip_path);
  const size_t at = central_header(data, zip_path, member);
  const uint32_t compressed_size = le32(data, at + 20);
  const uint32_t local_header = le32(data, at + 42);
  if (compressed_size == 0) throw std::runtime_error("empty zip member " + member);
  const size_t data_start =
      local_header + 30 + le16(data, local_header + 26) + le16(data, local_header + 28);
  flip_byte(zip_path, data_start + compressed_size / 2);
}

void set_zip_member_mode(const fs::path& zip_path, const std::string& member, uint32_t mode) {
  std::string data = read_all(zip_path);
  const size_t at = central_header(data, zip_path, member);
  data[at + 5] = 3;  // made on Unix: the external attributes hold the mode
  const uint32_t attributes = mode << 16;
  for (int i = 0; i < 4; ++i) data[at + 38 + i] = static_cast<char>((attributes >> (8 * i)) & 0xFF);
  std::ofstream out(zip_path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + zip_path.string());
}

void flip_byte(const fs::path& path, std::uintmax_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) throw std::runtime_error("cannot open " + path.string());
  file.seekg(static_cast<std::streamoff>(offset));
  char byte = 0;
  if (!file.get(byte)) throw std::runtime_error("offset past the end of " + path.string());
  file.seekp(static_cast<std::streamoff>(offset));
  file.put(static_cast<char>(~byte));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

void truncate_file(const fs::path& path, std::uintmax_t size) { fs::resize_file(path, size); }

}  // namespace vornelle::testing
