/*
 * Checks the default JVM configuration endpoint against calculate_jvm_config run on the same
 * pinned inputs: 16 GiB of memory, 8 processors and the Java version the reply reports. SetUp
 * writes local and remote JDK registries into the backend's working directory, and TearDown clears
 * the pinned values. One test goes through queries from no JDK id to known Java versions. The
 * other checks the 500 body and the logged errors when a version is a number or the local registry
 * does not parse.
 */
#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/timestamp.h"
#include "memory_strategy/memory_strategy.h"
#include "support/backend.h"
#include "support/temp_dir.h"
#include "utils/jvm_defaults.h"

namespace vornelle {
namespace {

using testing::Backend;
using testing::write_file;

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// A 16 GiB machine with 8 logical processors, whatever runs the test.
class DefaultJvmConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pinned before any request so the backend and the expected values in the tests both see the
    // same machine.
    set_total_memory_cache_for_testing(16 * kGiB);
    set_logical_processor_count_for_testing(8);
    const auto resources = backend_.working_directory() / "resources";
    // "odd-jdk" carries a version string from which no major number is read (its case expects a
    // null java_version). "numeric-jdk" stores a JSON number, which the failure test needs.
    write_file(resources / "local_resources.json", R"({"jdk": {
        "temurin-jdk8": {"version": "1.8.0_392"},
        "temurin-jdk11": {"version": "11.0.21"},
        "temurin-jdk21": {"version": "21"},
        "temurin-jdk24": {"version": "24"},
        "temurin-jdk25": {"version": "25.0.1"},
        "odd-jdk": {"version": "jdk-17"},
        "numeric-jdk": {"version": 17}}, "jmeter": {}})");
    // This JDK exists only in the remote registry, yet its case expects 17, so the lookup also
    // reaches this file.
    write_file(resources / "remote_resources.json",
               R"({"jdk": {"remote-jdk17": {"version": "17.0.9"}}, "jmeter": {}})");
  }
  void TearDown() override {
    // Resetting to nullopt drops the pinned values, so later tests see the real machine again.
    set_total_memory_cache_for_testing(std::nullopt);
    set_logical_processor_count_for_testing(std::nullopt);
  }

  Backend backend_;
};

TEST_F(DefaultJvmConfig, AnswersTheDefaultsAndTheVersionFound) {
  struct Case {
    const char* query;
    Json java_version;
    std::optional<int> settings_version;
  };
  // A null java_version goes with settings computed for no version; otherwise the major number is
  // expected, as "1.8.0_392" gives 8.
  const Case cases[] = {
      {"", nullptr, std::nullopt},
      {"?jdk_id=", nullptr, std::nullopt},
      {"?jdk_id=unknown-jdk", nullptr, std::nullopt},
      {"?jdk_id=odd-jdk", nullptr, std::nullopt},
      {"?jdk_id=temurin-jdk8", 8, 8},
      {"?jdk_id=temurin-jdk11", 11, 11},
      {"?jdk_id=remote-jdk17", 17, 17},
      {"?jdk_id=temurin-jdk21", 21, 21},
      {"?jdk_id=temurin-jdk24", 24, 24},
      {"?jdk_id=temurin-jdk25", 25, 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // A fresh capture per case, so the warning check below covers only this request.
    log::Capture capture;
    const auto reply =
        backend_.get(std::string("/local/environments/default-jvm-config") + c.query);
    ASSERT_EQ(reply.status, 200) << reply.text;
    const Json expected_jvm =
        jvm_config_to_json(calculate_jvm_config(c.settings_version, 16 * kGiB, 8));
    EXPECT_EQ(reply.body["result"], "Success");
    EXPECT_EQ(reply.body["jvm"], expected_jvm);
    EXPECT_EQ(reply.body["java_version"], c.java_version);
    EXPECT_TRUE(is_timestamp(reply.body["timestamp"].get<std::string>()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : reply.body.items()) keys.push_back(key);
    // The expected list is not alphabetical, so this also fixes the order in which the reply
    // writes its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"result", "jvm", "java_version", "timestamp"}));
    EXPECT_TRUE(capture.messages("utils", "WARNING").empty());
  }
  // The Java 24 answer runs the JVM without compact object headers, Java 25 with them.
  const auto java24 = backend_.get("/local/environments/default-jvm-config?jdk_id=temurin-jdk24");
  EXPECT_EQ(java24.body["jvm"]["gc_algo"], "-XX:+UseZGC -XX:SoftMaxHeapSize=10g");
  EXPECT_EQ(java24.body["jvm"]["jvm_args"].get<std::string>().find("CompactObjectHeaders"),
            std::string::npos);
  const auto java25 = backend_.get("/local/environments/default-jvm-config?jdk_id=temurin-jdk25");
  EXPECT_TRUE(
      java25.body["jvm"]["jvm_args"].get<std::string>().ends_with(" -XX:+UseCompactObjectHeaders"));
}

TEST_F(DefaultJvmConfig, FailuresAnswer500WithTheirOwnBody) {
  {
    log::Capture capture;
    const auto reply = backend_.get("/local/environments/default-jvm-config?jdk_id=numeric-jdk");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, (Json{{"error", "Failed to get default JVM configuration"},
                                {"message", "JDK version must be text, not 17"}}));
    EXPECT_EQ(capture.messages("root", "ERROR"),
              (std::vector<std::string>{
                  "Error getting default JVM configuration: JDK version must be text, not 17"}));
  }
  // The broken registry makes two errors appear in order, one from reading the resources and one
  // from the endpoint, both with the same parse message as the reply.
  write_file(backend_.working_directory() / "resources" / "local_resources.json", "{not json");
  log::Capture capture;
  const auto reply = backend_.get("/local/environments/default-jvm-config?jdk_id=temurin-jdk21");
  EXPECT_EQ(reply.status, 500);
  ASSERT_EQ(reply.body.size(), 2u) << reply.text;
  EXPECT_EQ(reply.body["error"], "Failed to get default JVM configuration");
  const std::string message = reply.body["message"].get<std::string>();
  EXPECT_NE(message.find("parse error"), std::string::npos) << message;
  const auto errors = capture.messages("root", "ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Error reading local resources: " + message);
  EXPECT_EQ(errors[1], "Error getting default JVM configuration: " + message);
  // Without a JDK id nothing is looked up, so the broken registry does not matter.
  EXPECT_EQ(backend_.get("/local/environments/default-jvm-config").status, 200);
}

}  // namespace
}  // namespace vornelle
