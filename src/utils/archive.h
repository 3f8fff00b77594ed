// Archive type detection, validity test, top-level folder and safe extraction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornelle {

// "zip", "tar_gz" or "tar", decided by content before name. Never throws.
std::string detect_archive_type(const std::filesystem::path& file_path);

// True when the archive is complete and readable: every member read through
// (every zip member's CRC-32 checked). Never throws, logs nothing.
bool is_valid_archive(const std::filesystem::path& archive_path);

// The first member's first path component, or nothing (after a WARNING on
// "services.environment_service" when the archive cannot be read).
std::optional<std::string> get_archive_root_dir(const std::filesystem::path& archive_path);

// Extracts every member into `extract_to` (created when missing) without ever
// writing outside it, then (outside Windows) repairs execute permissions.
// Logs and rethrows every failure.
void extract_zip_file(const std::filesystem::path& zip_path,
                      const std::filesystem::path& extract_to);

}  // namespace vornelle
