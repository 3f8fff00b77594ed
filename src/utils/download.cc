#include "utils/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "core/exceptions.h"
#include "core/logging.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

// The temporary file's descriptor, closed on every way out.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file, truncating a leftover one.
  void open(const fs::path& path) {
    path_ = path;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_io_error(errno, path);
  }

  // Closes without flushing; the file is about to be deleted.
  void discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_io_error(errno, path_);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Not flushed to disk: the rename keeps a killed backend from leaving a
  // short file under the final name, and every cached archive is tested in
  // full before it is used, so one that a power loss damaged is fetched
  // again. Flushing would make each download wait for the disk.
  void close() {
    const int result = ::close(fd_);
    fd_ = -1;
    if (result != 0) throw_io_error(errno, path_);
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// The Content-Length header as a whole number: blanks around it and a sign
// are allowed, nothing else.
std::int64_t parse_content_length(const std::string& text, const std::string& url) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  if (begin < end && text[begin] == '+') ++begin;
  std::int64_t value = 0;
  const char* first = text.data() + begin;
  const char* last = text.data() + end;
  const auto [stop, error] = std::from_chars(first, last, value);
  if (first == last || error != std::errc() || stop != last) {
    throw InvalidValueError("Content-Length '" + text + "' of the answer from " + url +
                            " is not a whole number");
  }
  return value;
}

}  // namespace

fs::path temporary_download_path(const fs::path& dest_path) {
  fs::path temp = dest_path;
  temp += DOWNLOADING_SUFFIX;
  return temp;
}

void download_file(const std::string& url, const fs::path& dest_path,
                   const HttpTimeouts& timeouts) {
  const auto logger = log::root();
  logger->info("Downloading from: {}", url);
  const fs::path temp_path = temporary_download_path(dest_path);
  OutputFile output;
  try {
    std::int64_t expected_size = 0;
    std::uint64_t downloaded = 0;
    const HeadersCallback on_headers = [&](long status,
                                           const std::optional<std::string>& content_length) {
      if (status != 200) throw Error("HTTP error " + std::to_string(status) + " reaching " + url);
      expected_size = content_length ? parse_content_length(*content_length, url) : 0;
      output.open(temp_path);
    };
    const BodyCallback on_body = [&](const char* data, std::size_t size) {
      output.write(data, size);
      downloaded += size;
    };
    http_stream(url, timeouts, on_headers, on_body);
    output.close();

    if (expected_size > 0) {
      std::error_code error;
      const std::uintmax_t actual_size = fs::file_size(temp_path, error);
      if (error) throw_io_error(error, temp_path);
      if (actual_size != static_cast<std::uintmax_t>(expected_size)) {
        throw Error("Download incomplete: expected " + std::to_string(expected_size) +
                    " bytes, got " + std::to_string(actual_size) + " bytes");
      }
    }
    std::error_code error;
    fs::rename(temp_path, dest_path, error);
    if (error) throw_io_error(error, dest_path);
    logger->info("File downloaded at: {} ({} bytes)", dest_path.string(), downloaded);
  } catch (...) {
    output.discard();
    std::error_code ignored;
    if (fs::remove(temp_path, ignored)) {
      logger->info("Cleaned up partial download: {}", temp_path.string());
    }
    throw;
  }
}

}  // namespace vornelle
