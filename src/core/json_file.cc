#include "core/json_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <fstream>
#include <sstream>

#include "core/exceptions.h"

namespace vornelle {
namespace fs = std::filesystem;

namespace {

// Parsing is iterative, but copying, comparing and printing a document recurse
// once per level: 100000 "[" in a request body or a catalog would overflow a
// thread's stack there. Real documents nest a handful of levels.
constexpr int kMaxJsonDepth = 512;

}  // namespace

Json parse_json(const std::string& text) {
  const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start ||
                       event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxJsonDepth) {
      throw JsonParseError("parse error: nested deeper than " + std::to_string(kMaxJsonDepth) +
                           " levels");
    }
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const Json::parse_error& e) {
    std::string message = e.what();
    if (!message.empty() && message.front() == '[') {
      const auto end = message.find("] ");
      if (end != std::string::npos) message.erase(0, end + 2);
    }
    throw JsonParseError(message);
  }
}

std::string read_text_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_io_error(errno, path);
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_io_error(err, path);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Json read_json_file(const fs::path& path) { return parse_json(read_text_file(path)); }

std::string dump_json_general(const Json& document) {
  return document.dump(2, ' ', true, Json::error_handler_t::replace);
}

std::string dump_json_record(const Json& document) {
  return document.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_compact(const Json& document) {
  return document.dump(-1, ' ', true, Json::error_handler_t::replace);
}

namespace {

fs::path sibling_temp_path(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                               "." + std::to_string(counter.fetch_add(1)) + ".tmp");
}

void write_all(int fd, const std::string& content, const fs::path& path) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io_error(errno, path);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// How long a sibling file must have stood untouched before it may be taken
// for one left by a killed writer: a live writer renames its file within
// moments of creating it.
constexpr std::chrono::seconds kOrphanAge{60};

// The process id in a sibling file name ".{name}.{pid}.{n}.tmp" made for the
// file `name`, or nothing when the name is not of that form.
std::optional<pid_t> sibling_writer(const std::string& entry, const std::string& name) {
  const std::string prefix = "." + name + ".";
  const std::string suffix = ".tmp";
  if (entry.size() <= prefix.size() + suffix.size() || entry.compare(0, prefix.size(), prefix) != 0 ||
      entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  const std::string middle =
      entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size());
  const auto dot = middle.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size()) return std::nullopt;
  const auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(std::string_view(middle).substr(0, dot)) ||
      !digits(std::string_view(middle).substr(dot + 1)) || dot > 9) {
    return std::nullopt;
  }
  return static_cast<pid_t>(std::stol(middle.substr(0, dot)));
}

// A writer killed between creating its sibling file and the rename leaves
// that file behind. After a write of the same file has succeeded, siblings of
// writers that no longer run and that nobody touched for a minute go.
void remove_orphaned_siblings(const fs::path& path) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const std::string name = path.filename().string();
  const auto now = std::chrono::system_clock::now();
  while (const dirent* item = ::readdir(dir)) {
    const std::string entry = item->d_name;
    const auto pid = sibling_writer(entry, name);
    if (!pid || *pid == ::getpid() || *pid <= 0) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      continue;
    }
    const auto modified = std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec);
    if (now - modified < kOrphanAge) continue;
    ::unlinkat(::dirfd(dir), entry.c_str(), 0);
  }
  ::closedir(dir);
}

}  // namespace

void write_text_file_atomic(const fs::path& path, const std::string& content,
                            std::optional<fs::perms> permissions) {
  const fs::path temp = sibling_temp_path(path);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Report the target, not our private sibling name.
    throw_io_error(errno, path);
  }
  try {
    write_all(fd, content, path);
    if (permissions && ::fchmod(fd, static_cast<mode_t>(*permissions)) != 0) {
      throw_io_error(errno, path);
    }
    if (::fsync(fd) != 0) throw_io_error(errno, path);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) throw_io_error(errno, path);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw_io_error(err, path);
  }
  remove_orphaned_siblings(path);
}

void write_json_file(const fs::path& path, const Json& document) {
  write_text_file_atomic(path, dump_json_general(document));
}

void write_json_record(const fs::path& path, const Json& document) {
  write_text_file_atomic(path, dump_json_record(document));
}

bool is_empty_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      // Json::empty() is false for every scalar, the empty text included.
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace vornelle
