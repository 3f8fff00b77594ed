// Downloading one URL to a file.
#pragma once

#include <filesystem>
#include <string>

#include "utils/http_client.h"

namespace vornelle {

// Downloads `url` to `dest_path` (whose folder must exist). The body streams
// to "{dest_path}.downloading" in pieces of at most 8192 bytes and is renamed
// to `dest_path` only when complete and of the announced Content-Length.
// Logs "Downloading from: {url}" and "File downloaded at: {dest_path} ({n}
// bytes)" on the root channel. Failures (after deleting the temporary file):
// Error "HTTP error {status} reaching {url}"; Error "Download incomplete:
// expected {total_size} bytes, got {actual_size} bytes"; InvalidValueError for
// a Content-Length that is not a whole number; the network kinds of
// http_client.h; the IoError kinds for the disk. Thread-safe.
void download_file(const std::string& url, const std::filesystem::path& dest_path,
                   const HttpTimeouts& timeouts = HttpTimeouts{});

}  // namespace vornelle
