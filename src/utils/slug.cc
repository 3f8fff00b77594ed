#include "utils/slug.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "utils/working_directory.h"

namespace vornelle {
namespace {

bool is_slug_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' ||
         (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string slugify(const std::string& name) {
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> decomposed(
      utf8proc_NFKD(reinterpret_cast<const utf8proc_uint8_t*>(name.c_str())), &std::free);
  if (!decomposed) return "";
  std::string kept;
  for (const utf8proc_uint8_t* p = decomposed.get(); *p; ++p) {
    char c = static_cast<char>(*p);
    if (*p >= 0x80) continue;  // outside ASCII
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (word || c == '-' || is_slug_space(c)) kept.push_back(c);
  }
  std::string merged;
  for (size_t i = 0; i < kept.size();) {
    if (kept[i] == '-' || is_slug_space(kept[i])) {
      merged.push_back('-');
      while (i < kept.size() && (kept[i] == '-' || is_slug_space(kept[i]))) ++i;
    } else {
      merged.push_back(kept[i++]);
    }
  }
  const auto begin = merged.find_first_not_of("-_");
  if (begin == std::string::npos) return "";
  const auto end = merged.find_last_not_of("-_");
  return merged.substr(begin, end - begin + 1);
}

std::string apply_windows_length_budget(const std::string& slug,
                                        std::size_t environments_dir_length) {
  const std::size_t room = WINDOWS_ENV_ID_BASE_BUDGET > environments_dir_length
                               ? WINDOWS_ENV_ID_BASE_BUDGET - environments_dir_length
                               : 0;
  const std::size_t budget = std::max<std::size_t>(50, room);
  if (slug.size() <= budget) return slug;
  std::string cut = slug.substr(0, budget);
  while (!cut.empty() && cut.back() == '-') cut.pop_back();
  return cut;
}

std::string slugify_folder_name(const std::string& name) {
  const std::string slug = slugify(name);
  if (!is_windows()) return slug;
  return apply_windows_length_budget(slug, environments_dir().string().size());
}

}  // namespace vornelle
