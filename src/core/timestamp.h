// Local-time timestamps in the form the API and the files use.
#pragma once

#include <chrono>
#include <string>

namespace vornelle {

// "YYYY-MM-DDTHH:MM:SS.ffffff" in local time, without zone; the fraction is
// left out when the microseconds are zero.
std::string format_timestamp(std::chrono::system_clock::time_point time);

// The current local time in that form.
std::string now_timestamp();

// True when `text` is a timestamp of that form (fraction optional).
bool is_timestamp(const std::string& text);

}  // namespace vornelle
