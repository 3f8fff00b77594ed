#include "core/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

namespace vornelle::log {
namespace {

// spdlog's %l prints lower-case names; this prints the names our log uses.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return formatter;
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> channels;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> stderr_sink =
      std::make_shared<spdlog::sinks::stderr_sink_mt>();

  Registry() {
    stderr_sink->set_formatter(make_formatter());
    fanout->add_sink(stderr_sink);
  }
};

Registry& registry() {
  static auto* instance = new Registry();  // never destroyed: records may come late
  return *instance;
}

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

std::shared_ptr<spdlog::logger> channel(std::string_view name) {
  Registry& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto it = reg.channels.find(std::string(name));
  if (it != reg.channels.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), reg.fanout);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  reg.channels.emplace(std::string(name), logger);
  return logger;
}

void set_stderr_enabled(bool enabled) {
  registry().stderr_sink->set_level(enabled ? spdlog::level::trace : spdlog::level::off);
}

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<Record> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records_.push_back(Record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                              level_name(msg.level),
                              std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<Record> records_;
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { registry().fanout->add_sink(sink_); }

Capture::~Capture() { registry().fanout->remove_sink(sink_); }

std::vector<Record> Capture::records() const { return sink_->snapshot(); }

std::vector<std::string> Capture::messages(std::string_view channel_name,
                                           std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& record : sink_->snapshot()) {
    if (record.channel == channel_name && record.level == level) out.push_back(record.message);
  }
  return out;
}

bool Capture::contains(std::string_view channel_name, std::string_view level,
                       std::string_view message) const {
  const auto records = sink_->snapshot();
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return r.channel == channel_name && r.level == level && r.message == message;
  });
}

void Capture::clear() { sink_->reset(); }

}  // namespace vornelle::log
