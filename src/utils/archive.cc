#include "utils/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/paths.h"
#include "utils/jmeter_permissions.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

// Extraction and the validity test stream the whole archive: large reads keep
// the system-call count low without holding more than one block in memory.
constexpr size_t kStreamBlockSize = 1 << 20;
// Probes only need the first header (or a zip's tail).
constexpr size_t kProbeBlockSize = 64 << 10;
// A symbolic-link chain longer than this is taken for a loop, as the kernel does.
constexpr int kMaxSymlinkFollows = 40;

#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that close() gives (a late write error).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

enum class ReadAs { kZip, kTarGzip, kTarAnyFilter };

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

// One archive file read through libarchive. The file is opened and read by
// our own callbacks so that operating-system failures keep their errno and
// surface as the IoError kinds, while format damage surfaces as the reader's
// own text in a generic Error.
class ArchiveReader {
 public:
  // Throws the IoError kinds when the file cannot be opened (a folder gives
  // "Is a directory") and Error when the content is not of the format.
  ArchiveReader(const fs::path& path, ReadAs format, size_t block_size)
      : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), block_size_(block_size) {
    if (fd_.get() < 0) throw_io_error(errno, path_);
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) throw_io_error(errno, path_);
    if (S_ISDIR(st.st_mode)) throw_io_error(EISDIR, path_);
    if (format == ReadAs::kZip && is_empty_zip(st.st_size)) {
      empty_zip_ = true;
      return;
    }
    buffer_ = std::make_unique<char[]>(block_size_);
    archive_.reset(archive_read_new());
    struct archive* a = archive_.get();
    if (a == nullptr) throw Error("Could not allocate an archive reader");
    switch (format) {
      case ReadAs::kZip:
        archive_read_support_format_zip_seekable(a);
        break;
      case ReadAs::kTarGzip:
        archive_read_support_filter_gzip(a);
        archive_read_support_format_tar(a);
        break;
      case ReadAs::kTarAnyFilter:
        archive_read_support_filter_all(a);
        archive_read_support_format_tar(a);
        break;
    }
    archive_read_set_callback_data(a, this);
    archive_read_set_read_callback(a, &ArchiveReader::read_callback);
    archive_read_set_seek_callback(a, &ArchiveReader::seek_callback);
    archive_read_set_skip_callback(a, &ArchiveReader::skip_callback);
    // The format is recognised here: for a zip, its end-of-central-directory
    // record found.
    if (archive_read_open1(a) != ARCHIVE_OK) fail();
  }

  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next member, or nullptr after the last. Throws like the constructor.
  archive_entry* next() {
    if (empty_zip_) return nullptr;
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(archive_.get(), &entry);
    if (r == ARCHIVE_EOF) return nullptr;
    // Warnings (an unconvertible name, an unknown pax keyword) leave the
    // member readable.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) fail();
    return entry;
  }

  // Hands every data block of the current member to
  // `sink(const void* data, size_t size, int64_t offset)`. A damaged member
  // (a zip CRC mismatch included, which the reader reports as a warning)
  // throws.
  template <typename Sink>
  void read_data(Sink&& sink) {
    if (empty_zip_) return;
    for (;;) {
      const void* data = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(archive_.get(), &data, &size, &offset);
      if (r == ARCHIVE_EOF) return;
      if (r != ARCHIVE_OK) fail();
      if (size > 0) sink(data, size, static_cast<int64_t>(offset));
    }
  }

  // True when the file's first two bytes are the gzip magic number.
  bool starts_with_gzip_magic() const {
    unsigned char magic[2];
    const ssize_t n = ::pread(fd_.get(), magic, sizeof magic, 0);
    return n == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
  }

  [[noreturn]] void fail() const {
    if (io_errno_ != 0) throw_io_error(io_errno_, path_);
    const char* text = archive_ ? archive_error_string(archive_.get()) : nullptr;
    throw Error(text != nullptr ? text : "Unknown archive error");
  }

 private:
  // libarchive does not recognise a zip without members, which is no more
  // than its end-of-central-directory record.
  bool is_empty_zip(off_t file_size) const {
    constexpr off_t kRecordSize = 22;
    if (file_size < kRecordSize || file_size > kRecordSize + 0xFFFF) return false;
    unsigned char record[kRecordSize];
    if (::pread(fd_.get(), record, kRecordSize, 0) != kRecordSize) return false;
    static constexpr unsigned char kSignature[4] = {'P', 'K', 5, 6};
    if (std::memcmp(record, kSignature, 4) != 0) return false;
    for (int i = 4; i < 20; ++i) {
      if (record[i] != 0) return false;  // disk numbers, counts, sizes, offset
    }
    const off_t comment_size = record[20] | (record[21] << 8);
    return file_size == kRecordSize + comment_size;
  }

  static la_ssize_t read_callback(struct archive* a, void* data, const void** buffer) {
    auto* self = static_cast<ArchiveReader*>(data);
    for (;;) {
      const ssize_t n = ::read(self->fd_.get(), self->buffer_.get(), self->block_size_);
      if (n >= 0) {
        *buffer = self->buffer_.get();
        return n;
      }
      if (errno == EINTR) continue;
      self->io_errno_ = errno;
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return -1;
    }
  }

  static la_int64_t seek_callback(struct archive* a, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<ArchiveReader*>(data);
    const off_t result = ::lseek(self->fd_.get(), static_cast<off_t>(offset), whence);
    if (result < 0) {
      self->io_errno_ = errno;
      archive_set_error(a, errno, "%s", std::strerror(errno));
      return ARCHIVE_FATAL;
    }
    return result;
  }

  // Skipping over an uncompressed tar member's data seeks instead of reading;
  // a file that ends early is still noticed at the next header.
  static la_int64_t skip_callback(struct archive*, void* data, la_int64_t request) {
    auto* self = static_cast<ArchiveReader*>(data);
    if (::lseek(self->fd_.get(), static_cast<off_t>(request), SEEK_CUR) < 0) return 0;
    return request;
  }

  fs::path path_;
  UniqueFd fd_;
  size_t block_size_;
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<struct archive, ArchiveFree> archive_;
  int io_errno_ = 0;
  bool empty_zip_ = false;
};

// The member's name as stored (libarchive gives the locale form, or the UTF-8
// form when the name cannot be converted to the locale).
std::string entry_name(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name != nullptr ? name : "";
}

std::string entry_symlink(archive_entry* entry) {
  const char* target = archive_entry_symlink(entry);
  if (target == nullptr) target = archive_entry_symlink_utf8(entry);
  return target != nullptr ? target : "";
}

const char* entry_hardlink(archive_entry* entry) {
  const char* target = archive_entry_hardlink(entry);
  if (target == nullptr) target = archive_entry_hardlink_utf8(entry);
  return target;
}

ReadAs read_mode(const std::string& type) {
  if (type == "zip") return ReadAs::kZip;
  if (type == "tar_gz") return ReadAs::kTarGzip;
  return ReadAs::kTarAnyFilter;
}

// Content probes. Each answers nothing when the content is not of its kind
// and throws the IoError kinds when the file cannot be read at all.
bool probe_zip(const fs::path& path) {
  try {
    ArchiveReader reader(path, ReadAs::kZip, kProbeBlockSize);
    return true;
  } catch (const IoError&) {
    throw;
  } catch (const Error&) {
    return false;
  }
}

std::optional<std::string> probe_tar(const fs::path& path) {
  try {
    ArchiveReader reader(path, ReadAs::kTarAnyFilter, kProbeBlockSize);
    reader.next();
    return reader.starts_with_gzip_magic() ? "tar_gz" : "tar";
  } catch (const IoError&) {
    throw;
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string detect_type(const fs::path& file_path, bool log_problems) {
  try {
    if (probe_zip(file_path)) return "zip";
    if (auto type = probe_tar(file_path)) return *type;
  } catch (...) {
    if (log_problems) {
      log::root()->warn("Error detecting archive type for {}: {}", file_path.string(),
                        error_text(std::current_exception()));
    }
  }
  const std::string name = file_path.string();
  if (ends_with(name, ".tar.gz") || ends_with(name, ".tgz")) return "tar_gz";
  if (ends_with(name, ".tar")) return "tar";
  return "zip";
}

// ---- Path resolution inside the extraction target ----
//
// All paths here are absolute POSIX texts without "." or ".." parts and
// without a trailing "/" (except the root itself).

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string join(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name.data(), name.size());
  return out;
}

bool is_within(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
         (path.size() == base.size() || path[base.size()] == '/');
}

std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t slash = text.find('/', pos);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(pos, slash - pos);
    if (!part.empty() && part != ".") parts.push_back(part);
    pos = slash + 1;
  }
  return parts;
}

// Follows `rest` from the resolved folder `base` as the kernel would: every
// existing symbolic link is replaced by what it points to (absolute link
// texts restart from "/"), ".." goes to the parent of what was reached, and
// once an entry is missing the remaining parts are joined as they are.
// Nothing when a chain of links is too long (a loop).
std::optional<std::string> follow(std::string path, std::string_view rest, int* follows_left) {
  if (!rest.empty() && rest.front() == '/') path.assign(1, '/');
  for (const std::string_view part : split_components(rest)) {
    if (part == "..") {
      path = parent_of(path);
      continue;
    }
    std::string next = join(path, part);
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      path = std::move(next);
      continue;
    }
    if (--*follows_left < 0) return std::nullopt;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), link, sizeof link);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) {
      // Vanished meanwhile, or a text too long for the kernel to follow.
      path = std::move(next);
      continue;
    }
    auto resolved = follow(path, std::string_view(link, static_cast<size_t>(n)), follows_left);
    if (!resolved) return std::nullopt;
    path = std::move(*resolved);
  }
  return path;
}

std::optional<std::string> follow(const std::string& base, std::string_view rest) {
  int follows_left = kMaxSymlinkFollows;
  return follow(base, rest, &follows_left);
}

// Windows cannot store these characters or trailing dots and blanks in names.
std::string windows_safe_component(std::string_view part) {
  std::string out(part);
  for (char& c : out) {
    if (std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

// A zip member's name with every drive, root, empty, "." and ".." part
// dropped, so that the rest can only name something below the target.
std::string zip_member_relative_name(const std::string& name) {
  std::string text = name;
  if constexpr (kWindowsNames) {
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    if (text.size() >= 2 && text[1] == ':') text.erase(0, 2);
  }
  std::string out;
  for (const std::string_view part : split_components(text)) {
    if (part == "..") continue;
    std::string component(part);
    if constexpr (kWindowsNames) {
      component = windows_safe_component(part);
      if (component.empty() || component == "..") continue;
    }
    if (!out.empty()) out += '/';
    out += component;
  }
  return out;
}

[[noreturn]] void refuse_outside(const std::string& member, const std::string& destination) {
  throw Error(
      fmt::format("Archive member '{}' would be extracted to '{}', which is outside the "
                  "target folder",
                  member, destination));
}

[[noreturn]] void refuse_link_outside(const std::string& member, const std::string& destination) {
  throw Error(
      fmt::format("Archive member '{}' would link to '{}', which is outside the target "
                  "folder",
                  member, destination));
}

// Writes the members of one archive below one target folder.
//
// Every destination is built here as an absolute path from the target's real
// path (the process's current folder is never used), after resolving the
// symbolic links already present, so that what is checked is exactly what is
// written. A member's own name is never written through: an existing entry
// there is removed and the member created afresh.
class Extractor {
 public:
  Extractor(std::string target, bool tar_rules) : target_(std::move(target)), tar_(tar_rules) {}

  void extract_all(ArchiveReader& reader) {
    try {
      while (archive_entry* entry = reader.next()) {
        if (tar_) {
          extract_tar_member(reader, entry);
        } else {
          extract_zip_member(reader, entry);
        }
      }
    } catch (...) {
      remove_outward_symlinks();  // the members already written stay, these may not
      throw;
    }
    if (const auto outward = remove_outward_symlinks()) {
      refuse_link_outside(outward->first, outward->second);
    }
  }

 private:
  struct Placement {
    std::string parent;       // resolved, existing-or-to-create folder
    std::string destination;  // parent joined with the member's last name part
  };

  // ---- tar ----

  void extract_tar_member(ArchiveReader& reader, archive_entry* entry) {
    const std::string member = entry_name(entry);
    std::string_view name = member;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (fs::path(std::string(name)).has_root_name()) {
      throw Error(fmt::format("Archive member '{}' has an absolute path", member));
    }
    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = entry_hardlink(entry);
    const bool is_dir = type == AE_IFDIR && hardlink == nullptr;

    const auto place = placement(member, name, is_dir);

    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) {
      throw Error(fmt::format("Archive member '{}' is a special file", member));
    }
    if (hardlink != nullptr || type == AE_IFLNK) {
      const std::string link = hardlink != nullptr ? hardlink : entry_symlink(entry);
      if ((!link.empty() && link.front() == '/') || fs::path(link).has_root_name()) {
        throw Error(fmt::format("Archive member '{}' is a link to an absolute path", member));
      }
      if (!place) throw no_file_name(member);
      // A hard link names another member of the archive; a symbolic link is
      // relative to the folder that holds it.
      const std::string& base = hardlink != nullptr ? target_ : place->parent;
      const auto linked = follow(base, link);
      if (!linked) throw_io_error(ELOOP, join(base, link));
      if (!is_within(*linked, target_)) refuse_link_outside(member, *linked);
      ensure_folder(place->parent);
      if (hardlink != nullptr) {
        if (*linked == place->destination) return;  // a member linked to itself
        remove_existing(place->destination);
        make_hardlink(*linked, place->destination, tar_file_mode(entry));
      } else {
        remove_existing(place->destination);
        make_symlink(member, link, *place);
      }
      return;
    }
    if (is_dir) {
      if (place) {
        ensure_folder(place->parent);
        ensure_folder_at_member(place->destination);
      }
      return;
    }
    if (!place) throw no_file_name(member);
    ensure_folder(place->parent);
    remove_existing(place->destination);
    write_file(reader, place->destination, 0600, entry, /*content=*/nullptr);
  }

  static mode_t tar_file_mode(archive_entry* entry) {
    mode_t mode = archive_entry_perm(entry) & 0755;
    if ((mode & S_IXUSR) == 0) mode &= ~static_cast<mode_t>(S_IXUSR | S_IXGRP | S_IXOTH);
    return mode | S_IRUSR | S_IWUSR;
  }

  // ---- zip ----

  void extract_zip_member(ArchiveReader& reader, archive_entry* entry) {
    const std::string member = entry_name(entry);
    const std::string name = zip_member_relative_name(member);
    const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
    const auto place = placement(member, name, is_dir);
    if (is_dir) {
      if (place) {
        ensure_folder(place->parent);
        ensure_folder_at_member(place->destination);
      }
      return;
    }
    if (!place) throw no_file_name(member);
    ensure_folder(place->parent);
    remove_existing(place->destination);
    // Zip members are only ever plain files: a member recorded as a symbolic
    // link holds its link text.
    std::string link_text;
    const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
    if (is_link) link_text = entry_symlink(entry);
    write_file(reader, place->destination, 0666, nullptr, is_link ? &link_text : nullptr);
  }

  // ---- placement and checks ----

  static Error no_file_name(const std::string& member) {
    return Error(fmt::format("Archive member '{}' has no file name", member));
  }

  // Where the member `name` (relative to the target) goes, after checking
  // that neither its folder nor the entry it names (links followed) lies
  // outside the target. Nothing when the name has no last part to create
  // (the target itself, or a name ending in ".."); such a folder member is
  // then already in place.
  std::optional<Placement> placement(const std::string& member, std::string_view name,
                                     bool is_dir) {
    const auto parts = split_components(name);
    if (parts.empty() || parts.back() == "..") {
      const auto resolved = follow(target_, name);
      if (!resolved) throw_io_error(ELOOP, join(target_, name));
      if (!is_within(*resolved, target_)) refuse_outside(member, *resolved);
      if (is_dir && *resolved != target_) ensure_folder(*resolved);
      return std::nullopt;
    }
    const std::string_view leaf = parts.back();
    const std::string_view parent_rest =
        name.substr(0, static_cast<size_t>(leaf.data() - name.data()));
    const std::string parent = resolve_parent(name, parent_rest);
    Placement place{parent, join(parent, leaf)};
    if (!is_within(parent, target_)) refuse_outside(member, place.destination);
    const auto full = follow(parent, leaf);
    if (!full) throw_io_error(ELOOP, join(target_, name));
    if (!is_within(*full, target_)) refuse_outside(member, *full);
    return place;
  }

  // A chain of links that never ends fails as the kernel would fail it.
  std::string resolve_parent(std::string_view name, std::string_view parent_rest) {
    const std::string key(parent_rest);
    if (const auto it = parent_cache_.find(key); it != parent_cache_.end()) return it->second;
    const auto resolved = follow(target_, parent_rest);
    if (!resolved) throw_io_error(ELOOP, join(target_, name));
    if (is_within(*resolved, target_)) parent_cache_.emplace(key, *resolved);
    return *resolved;
  }

  // Anything that removes an entry or adds a symbolic link can change where
  // a name leads.
  void forget_resolutions() {
    parent_cache_.clear();
    known_folders_.clear();
  }

  // Creates `folder` (inside the target, resolved) and its missing parents.
  void ensure_folder(const std::string& folder) {
    if (folder == target_ || known_folders_.count(folder) != 0) return;
    if (::mkdir(folder.c_str(), 0777) != 0) {
      const int err = errno;
      if (err == ENOENT) {
        ensure_folder(parent_of(folder));
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) throw_io_error(errno, folder);
      } else if (err != EEXIST) {
        throw_io_error(err, folder);
      }
      struct stat st;
      if (::lstat(folder.c_str(), &st) != 0) throw_io_error(errno, folder);
      if (!S_ISDIR(st.st_mode)) throw_io_error(ENOTDIR, folder);
    }
    known_folders_.insert(folder);
  }

  // A folder member: an existing folder (or link to a folder inside the
  // target, already checked) stays; any other entry under that name is
  // replaced by a new folder.
  void ensure_folder_at_member(const std::string& destination) {
    struct stat st;
    if (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    remove_existing(destination);
    if (::mkdir(destination.c_str(), 0777) != 0) throw_io_error(errno, destination);
    known_folders_.insert(destination);
  }

  // Clears the member's own name. A non-empty folder is not removed.
  void remove_existing(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    // A plain file is never part of a path that leads somewhere.
    if (!S_ISREG(st.st_mode)) forget_resolutions();
    if (S_ISDIR(st.st_mode)) {
      if (::rmdir(path.c_str()) == 0) return;
      const int err = errno;
      throw_io_error(err == ENOTEMPTY || err == EEXIST ? EISDIR : err, path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_io_error(errno, path);
  }

  // Creates the file anew (never through an entry that appeared meanwhile)
  // with `create_mode` under the process's umask; a tar member then takes its
  // own permission bits and time.
  void write_file(ArchiveReader& reader, const std::string& path, mode_t create_mode,
                  archive_entry* tar_entry, const std::string* content) {
    UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (fd.get() < 0) throw_io_error(errno, path);
    int64_t end = 0;
    const auto write_block = [&](const void* data, size_t size, int64_t offset) {
      const char* bytes = static_cast<const char*>(data);
      while (size > 0) {
        const ssize_t n = ::pwrite(fd.get(), bytes, size, static_cast<off_t>(offset));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_io_error(errno, path);
        }
        bytes += n;
        size -= static_cast<size_t>(n);
        offset += n;
      }
      if (offset > end) end = offset;
    };
    if (content != nullptr) {
      write_block(content->data(), content->size(), 0);
    } else {
      reader.read_data(write_block);
    }
    if (tar_entry != nullptr) {
      // Sparse members end in a hole that no block covers.
      if (archive_entry_size_is_set(tar_entry) && archive_entry_size(tar_entry) > end) {
        if (::ftruncate(fd.get(), static_cast<off_t>(archive_entry_size(tar_entry))) != 0) {
          throw_io_error(errno, path);
        }
      }
      if (::fchmod(fd.get(), tar_file_mode(tar_entry)) != 0) throw_io_error(errno, path);
      if (archive_entry_mtime_is_set(tar_entry)) {
        const struct timespec mtime = {archive_entry_mtime(tar_entry),
                                       archive_entry_mtime_nsec(tar_entry)};
        const struct timespec times[2] = {mtime, mtime};
        ::futimens(fd.get(), times);  // a time that cannot be set is no failure
      }
    }
    if (fd.close() != 0) throw_io_error(errno, path);
  }

  void make_hardlink(const std::string& source, const std::string& destination, mode_t mode) {
    if (::link(source.c_str(), destination.c_str()) != 0) throw_io_error(errno, destination);
    if (::chmod(destination.c_str(), mode) != 0) throw_io_error(errno, destination);
  }

  void make_symlink(const std::string& member, const std::string& link, const Placement& place) {
    if (::symlink(link.c_str(), place.destination.c_str()) != 0) {
      throw_io_error(errno, place.destination);
    }
    forget_resolutions();
    symlinks_.push_back({member, link, place});
  }

  // A link checked when it was made can lead outside once later members
  // change what its path runs through (a link made before the link it goes
  // through). Links that now lead outside are removed, so that nothing
  // following them later (the permission repair, a launcher) leaves the
  // target. Gives the first such member and where it led.
  std::optional<std::pair<std::string, std::string>> remove_outward_symlinks() {
    std::optional<std::pair<std::string, std::string>> first;
    for (const auto& made : symlinks_) {
      struct stat st;
      if (::lstat(made.place.destination.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      const auto linked = follow(made.place.parent, made.link);
      // A loop leads nowhere, so nothing can follow it out.
      if (!linked || is_within(*linked, target_)) continue;
      ::unlink(made.place.destination.c_str());
      if (!first) first.emplace(made.member, *linked);
    }
    return first;
  }

  struct MadeSymlink {
    std::string member;
    std::string link;
    Placement place;
  };

  const std::string target_;
  const bool tar_;
  std::unordered_map<std::string, std::string> parent_cache_;
  std::unordered_set<std::string> known_folders_;
  std::vector<MadeSymlink> symlinks_;
};

}  // namespace

std::string detect_archive_type(const fs::path& file_path) {
  return detect_type(file_path, /*log_problems=*/true);
}

bool is_valid_archive(const fs::path& archive_path) {
  try {
    const std::string type = detect_type(archive_path, /*log_problems=*/false);
    ArchiveReader reader(archive_path, type == "zip" ? ReadAs::kZip : ReadAs::kTarAnyFilter,
                         kStreamBlockSize);
    const auto ignore = [](const void*, size_t, int64_t) {};
    while (reader.next() != nullptr) reader.read_data(ignore);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> get_archive_root_dir(const fs::path& archive_path) {
  try {
    const std::string type = detect_archive_type(archive_path);
    ArchiveReader reader(archive_path, read_mode(type), kProbeBlockSize);
    archive_entry* first = reader.next();
    if (first == nullptr) return std::nullopt;
    const std::string name = entry_name(first);
    return name.substr(0, name.find('/'));
  } catch (...) {
    log::channel("services.environment_service")
        ->warn("Could not determine archive root dir for {}: {}", archive_path.string(),
               error_text(std::current_exception()));
    return std::nullopt;
  }
}

void extract_zip_file(const fs::path& zip_path, const fs::path& extract_to) {
  try {
    const std::string type = detect_archive_type(zip_path);
    if (type == "tar_gz") {
      log::root()->info("Extracting tar.gz file: {}", zip_path.string());
    } else if (type == "tar") {
      log::root()->info("Extracting tar file: {}", zip_path.string());
    } else {
      log::root()->info("Extracting zip file: {}", zip_path.string());
    }
    ArchiveReader reader(zip_path, read_mode(type), kStreamBlockSize);
    make_directories(extract_to);
    std::error_code ec;
    const fs::path target = fs::canonical(extract_to, ec);
    if (ec) throw_io_error(ec, extract_to);
    Extractor extractor(target.string(), /*tar_rules=*/type != "zip");
    extractor.extract_all(reader);
    if (!is_windows()) fix_jmeter_permissions(extract_to);
    log::root()->info("Successfully extracted {} to {}", zip_path.string(), extract_to.string());
  } catch (...) {
    log::root()->error("Error extracting {}: {}", zip_path.string(),
                       error_text(std::current_exception()));
    throw;
  }
}

}  // namespace vornelle
