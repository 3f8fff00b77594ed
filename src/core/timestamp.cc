/*
 * Formats and checks local-time timestamp text with microsecond precision.
 */
#include "core/timestamp.h"

#include <time.h>

#include <cstdio>
#include <regex>

namespace vornelle {

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  auto seconds = static_cast<std::time_t>(micros / 1000000);
  auto fraction = micros % 1000000;
  // Before the epoch the remainder is negative; borrowing one second keeps the fraction in
  // 0..999999. Example: -1.5 s is -1500000 us, giving seconds -1 and fraction -500000, then
  // seconds -2 and fraction 500000.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string text = buffer;
  if (fraction != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(fraction));
    text += buffer;
  }
  return text;
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

bool is_timestamp(const std::string& text) {
  // Checks digit counts only, not whether month, day or hour values are in range.
  static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");
  return std::regex_match(text, pattern);
}

}  // namespace vornelle
