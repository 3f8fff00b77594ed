// Log channels.
//
// One record per line on standard error, from DEBUG up:
//   "{date} {time},{ms} - {channel} - {LEVEL} - {message}"
// with the level names DEBUG, INFO, WARNING, ERROR and CRITICAL. Every channel
// writes through one shared sink, so records from many threads never mix.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornelle::log {

// The channel of the given name ("root", "services.environment_service", ...),
// made on first use. Safe to call from any thread.
std::shared_ptr<spdlog::logger> channel(std::string_view name);

// The root channel ("root").
inline std::shared_ptr<spdlog::logger> root() { return channel("root"); }

// The level name as it appears in a record: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

// One record as seen by a capture.
struct Record {
  std::string channel;
  std::string level;  // as printed: "INFO", "WARNING", ...
  std::string message;
};

// Collects every record written while it lives (in addition to standard
// error). For tests; several captures may be alive at once.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records of one channel and level, message texts only, in order.
  std::vector<std::string> messages(std::string_view channel, std::string_view level) const;
  // True when some record has exactly this channel, level and message.
  bool contains(std::string_view channel, std::string_view level, std::string_view message) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

// Turns the standard-error output off (tests that expect many records) or on.
void set_stderr_enabled(bool enabled);

}  // namespace vornelle::log
