#include "middleware/exception_handler.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/exceptions.h"
#include "core/logging.h"

namespace vornelle {
namespace {

struct Row {
  std::function<void()> raise;
  int status;
  const char* title;
  const char* type;
};

TEST(CatchAll, MapsEveryKindToItsRowAndLogsIt) {
  const Row rows[] = {
      {[] { throw InvalidValueError("bad value"); }, 400, "Validation error", "InvalidValueError"},
      {[] { throw JsonParseError("bad json"); }, 400, "Validation error", "JsonParseError"},
      {[] { throw MissingFileError("gone"); }, 404, "Resource not found", "MissingFileError"},
      {[] { throw PermissionDeniedError("no"); }, 403, "Permission denied", "PermissionDeniedError"},
      {[] { throw JMeterInstallationNotFound("x"); }, 404, "Resource not found",
       "JMeterInstallationNotFound"},
      {[] { throw JMeterConfigurationNotFound("x"); }, 404, "Resource not found",
       "JMeterConfigurationNotFound"},
      {[] { throw JMeterJavaNotFound("x"); }, 404, "Resource not found", "JMeterJavaNotFound"},
      {[] { throw JMeterScriptNotFound("x"); }, 404, "Resource not found", "JMeterScriptNotFound"},
      // Not a PermissionDeniedError: its own row.
      {[] { throw JMeterPermissionError("x"); }, 500, "Operation failed", "JMeterPermissionError"},
      {[] { throw JMeterScriptModificationError("x"); }, 500, "Operation failed",
       "JMeterScriptModificationError"},
      {[] { throw MemorySystemNotFound("x"); }, 500, "System configuration error",
       "MemorySystemNotFound"},
      {[] { throw IoError("disk"); }, 500, "Internal server error", "IoError"},
      {[] { throw NetworkTimeoutError("slow"); }, 500, "Internal server error",
       "NetworkTimeoutError"},
      {[] { throw NetworkConnectionError("down"); }, 500, "Internal server error",
       "NetworkConnectionError"},
      {[] { throw UnsupportedMediaType("media"); }, 500, "Internal server error",
       "UnsupportedMediaType"},
      {[] { throw Error("generic"); }, 500, "Internal server error", "Error"},
      {[] { throw std::runtime_error("plain"); }, 500, "Internal server error", "runtime_error"},
      {[] { throw 42; }, 500, "Internal server error", "UnknownError"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    std::exception_ptr error;
    try {
      row.raise();
    } catch (...) {
      error = std::current_exception();
    }
    log::Capture capture;
    const ApiResponse response = handle_all_exceptions(error);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.body["error"], row.title);
    EXPECT_EQ(response.body["type"], row.type);
    const std::string text = response.body["message"];
    const auto records = capture.records();
    if (std::string(row.title) == "Internal server error") {
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[0].level, "ERROR");
      EXPECT_EQ(records[0].message, "Unhandled exception: " + text);
      EXPECT_EQ(records[1].level, "ERROR");
      EXPECT_FALSE(records[1].message.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, "WARNING");
      EXPECT_EQ(records[0].message, std::string(row.type) + ": " + text);
    }
    for (const auto& record : records) EXPECT_EQ(record.channel, "middleware.exception_handler");
    // Members in their fixed order.
    auto it = response.body.begin();
    EXPECT_EQ(it.key(), "error");
    EXPECT_EQ((++it).key(), "message");
    EXPECT_EQ((++it).key(), "type");
  }
}

TEST(CatchAll, ErrorTextIsTheMessage) {
  const auto response =
      handle_all_exceptions(std::make_exception_ptr(InvalidValueError("jdk_id is required")));
  EXPECT_EQ(response.body["message"], "jdk_id is required");
}

}  // namespace
}  // namespace vornelle
