// Downloading one URL to a file.
#pragma once

#include <filesystem>
#include <string>

#include "utils/http_client.h"

namespace vornelle {

// The suffix of the partial file a download writes before its rename.
inline constexpr const char* DOWNLOADING_SUFFIX = ".downloading";

// "{dest_path}.downloading": the suffix is appended to the whole file name, so
// "x.tar.gz" becomes "x.tar.gz.downloading".
std::filesystem::path temporary_download_path(const std::filesystem::path& dest_path);

// Downloads `url` (https only) to `dest_path`, whose folder must exist. The
// decoded body streams to temporary_download_path(dest_path) in pieces of at
// most 8192 bytes and is renamed to `dest_path` only when the file on disk has
// the announced Content-Length (any length when the header is absent), so a
// partial file never stands under the final name. Logs INFO "Downloading from:
// {url}" and "File downloaded at: {dest_path} ({n} bytes)" on the root channel.
//
// On failure the temporary file (a leftover one included) is deleted, INFO
// "Cleaned up partial download: {temp_path}" logged, and the error re-raised:
//   Error "HTTP error {status} reaching {url}" for a final status other than
//     200 (nothing written);
//   Error "Download incomplete: expected {total_size} bytes, got {actual_size}
//     bytes";
//   InvalidValueError for a Content-Length that is not a whole number;
//   the kinds of http_client.h (network, refused scheme or redirect);
//   MissingFileError / PermissionDeniedError / IoError when the disk refuses.
// Thread-safe; two downloads to one destination at once share the temporary
// file and must be kept apart by the caller.
void download_file(const std::string& url, const std::filesystem::path& dest_path,
                   const HttpTimeouts& timeouts = HttpTimeouts{});

}  // namespace vornelle
