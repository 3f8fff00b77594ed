// Environment ids made from display names.
#pragma once

#include <cstddef>
#include <string>

namespace vornelle {

inline constexpr std::size_t WINDOWS_ENV_ID_BASE_BUDGET = 128;

// NFKD, non-ASCII dropped, lower-cased, only [a-z0-9_-] and whitespace kept,
// runs of hyphens and whitespace merged into one hyphen, hyphens and
// underscores trimmed at both ends. Possibly empty. Text that is not valid
// UTF-8 gives empty text.
std::string slugify(const std::string& name);

// Cuts `slug` to max(50, WINDOWS_ENV_ID_BASE_BUDGET - environments_dir_length)
// characters when longer, then drops trailing hyphens.
std::string apply_windows_length_budget(const std::string& slug,
                                        std::size_t environments_dir_length);

// The slug of a display name; on Windows also within the length budget for
// the working directory's environments folder.
std::string slugify_folder_name(const std::string& name);

}  // namespace vornelle
