// Archive type detection, validity test, top-level folder and safe extraction.
//
// Archives are streamed through libarchive in large blocks and never held in
// memory whole. None of these functions keeps state between calls, so they may
// run on several threads at once; two extractions into one target folder at
// the same time are not kept apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vornelle {

// "zip", "tar_gz" or "tar", decided by content before name: a file whose zip
// end-of-central-directory record is found is "zip"; a tar (any compression)
// whose first header reads is "tar_gz" when the file starts with the gzip
// magic number, else "tar". Otherwise the name decides, case-sensitively:
// ".tar.gz"/".tgz" give "tar_gz", ".tar" gives "tar", anything else "zip".
// A file that cannot be read (missing, a folder) is logged at WARNING on the
// root channel: "Error detecting archive type for {file_path}: {e}". Never
// throws.
std::string detect_archive_type(const std::filesystem::path& file_path);

// True when the archive is complete and readable: every member's data read
// through (every zip member's CRC-32 checked, a compressed tar decompressed
// to its end). Never throws, logs nothing.
bool is_valid_archive(const std::filesystem::path& archive_path);

// The first member's name up to its first "/" (the whole name when it has
// none), or nothing for an archive without members. Only the first member is
// read. The text is as stored: callers check it with is_plain_name. When the
// archive cannot be read: nothing, after a WARNING on
// "services.environment_service": "Could not determine archive root dir for
// {archive_path}: {e}". Never throws.
std::optional<std::string> get_archive_root_dir(const std::filesystem::path& archive_path);

// Extracts every member of a zip, tar.gz or tar (whatever the name says) into
// `extract_to`, created with its parents when missing, then (outside Windows)
// runs fix_jmeter_permissions over it. Files already there under a member's
// name are replaced (never written through); other files stay. Nothing is
// ever written outside `extract_to`:
// - tar: leading "/" are dropped from names; a member whose place (".." and
//   the symbolic links on disk followed) lies outside, a device or pipe, and
//   a hard or symbolic link that is absolute or leads outside are refused
//   with a generic Error naming the member. Files keep their mode limited to
//   0755 (no execute bit at all without the owner's; owner read-write
//   always); folders and links get default permissions; owners are ignored.
// - zip: drive, root, empty, "." and ".." parts of names are dropped; members
//   are written as plain files and folders with default permissions.
// Throws the IoError kinds for the file system (a missing archive is
// MissingFileError), a generic Error with libarchive's text for a damaged or
// unreadable archive, and JMeterPermissionError from the permission repair.
// Every failure is logged at ERROR on the root channel as
// "Error extracting {zip_path}: {e}" and rethrown unchanged; members written
// before it stay.
void extract_zip_file(const std::filesystem::path& zip_path,
                      const std::filesystem::path& extract_to);

}  // namespace vornelle
