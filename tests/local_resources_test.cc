/*
 * Tests GET /local/resources, which answers the registry in the working directory's
 * resources/local_resources.json. Platform probes are pinned to Linux x64 for the fixture's
 * lifetime, so the JDK filter keeps linux-x64 ids and ids that lie outside the id pattern, on any
 * build machine. Each test checks the reply's status and exact text, and the INFO records on the
 * root channel collected by log::Capture. The unfiltered parameter counts only when it is the word
 * true in any case. A missing registry answers an empty document without creating the working
 * folder. Malformed, wrongly shaped or unreadable registries go through the shared exception
 * handler.
 */
#include "controllers/local_resources_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/logging.h"
#include "support/backend.h"
#include "support/temp_dir.h"
#include "utils/platform.h"

namespace vornelle {
namespace {

using testing::Backend;

// Every listing here runs as if on Linux x64, whatever the build machine is.
PlatformProbes linux_x64() {
  // sysctl is consulted only on Darwin, so any process this fake is asked to run fails the test.
  PlatformProbes probes;
  probes.os_name = [] { return std::string("Linux"); };
  probes.machine_type = [] { return std::string("x86_64"); };
  probes.run_process = [](const std::vector<std::string>&, std::chrono::milliseconds) {
    ADD_FAILURE() << "sysctl must not run on Linux";
    return ProcessOutput{};
  };
  return probes;
}

class LocalResourcesTest : public ::testing::Test {
 protected:
  // Writes the registry where the handler reads it, under the backend's working directory.
  void write_registry(const std::string& text) {
    testing::write_file(backend_.working_directory() / "resources" / "local_resources.json", text);
  }

  // Declared before backend_, so the fake probes are installed before the backend is built and
  // removed only after it is destroyed.
  ScopedPlatformProbes probes_{linux_x64()};
  Backend backend_;
  log::Capture capture_;
};

// On Linux x64 the macos-aarch64 id is dropped, the linux-x64 id is kept, and custom-jdk is kept
// because it lies outside the id pattern: 3 in total, 2 compatible.
constexpr const char* kRegistry = R"({
  "jdk": {
    "temurin-jdk17-macos-aarch64": {"version": "17", "build-number": 1},
    "temurin-jdk17-linux-x64": {"version": "17", "build-number": 2, "extracted_dir": "jdk-17"},
    "custom-jdk": {"version": "21"}
  },
  "jmeter": {"apache-jmeter-5.6.3": {"version": "5.6.3", "build-number": "7"}}
})";

TEST_F(LocalResourcesTest, WithoutRegistryAnswersTheEmptyDocument) {
  // Only a case-insensitive "true" picks the unfiltered listing, which sets applied to false. "1"
  // and an empty value both parse as false, and an absent parameter is logged as <absent>.
  const struct {
    const char* query;
    bool applied;
    const char* record;
  } cases[] = {
      {"", true, "unfiltered parameter: <absent>, parsed as: false"},
      {"?unfiltered=TRUE", false, "unfiltered parameter: TRUE, parsed as: true"},
      {"?unfiltered=True", false, "unfiltered parameter: True, parsed as: true"},
      {"?unfiltered=1", true, "unfiltered parameter: 1, parsed as: false"},
      {"?unfiltered=", true, "unfiltered parameter: , parsed as: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    capture_.clear();
    const auto reply = backend_.get(std::string("/local/resources") + c.query);
    EXPECT_EQ(reply.status, 200);
    // Without a registry the reply is an empty jdk and jmeter plus a filter block with zero
    // counts, for both listings.
    Json expected = Json::parse(R"({"jdk": {}, "jmeter": {},
        "system_filter": {"applied": true, "total_jdks": 0, "compatible_jdks": 0}})");
    expected["system_filter"]["applied"] = c.applied;
    EXPECT_EQ(reply.text, expected.dump());
    EXPECT_EQ(capture_.messages("root", "INFO"), std::vector<std::string>{c.record});
  }
  // Listing resources never creates the working directory.
  EXPECT_FALSE(std::filesystem::exists(backend_.working_directory()));
}

TEST_F(LocalResourcesTest, FiltersUnlessUnfilteredIsTheWordTrue) {
  write_registry(kRegistry);
  const Json filtered = Json::parse(R"({
    "jdk": {
      "temurin-jdk17-linux-x64": {"version": "17", "build-number": 2, "extracted_dir": "jdk-17"},
      "custom-jdk": {"version": "21"}
    },
    "jmeter": {"apache-jmeter-5.6.3": {"version": "5.6.3", "build-number": "7"}},
    "system_filter": {"applied": true, "total_jdks": 3, "compatible_jdks": 2}
  })");
  // Every value but "true" in some case, including "1", "yes" and "false", gives the filtered
  // listing.
  for (const char* query : {"", "?unfiltered=1", "?unfiltered=yes", "?unfiltered=false"}) {
    SCOPED_TRACE(query);
    capture_.clear();
    const auto reply = backend_.get(std::string("/local/resources") + query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text, filtered.dump());
    // The INFO record carries the compact dump of exactly the document that was returned.
    EXPECT_TRUE(capture_.contains("root", "INFO",
                                  "Returning filtered resources: " + dump_json_compact(filtered)));
  }

  capture_.clear();
  // Mixed case still counts as true. The registry comes back as parsed, with no system_filter
  // member and two INFO records in this order.
  const auto reply = backend_.get("/local/resources?unfiltered=tRuE");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.text, Json::parse(kRegistry).dump());
  EXPECT_EQ(capture_.messages("root", "INFO"),
            (std::vector<std::string>{
                "unfiltered parameter: tRuE, parsed as: true",
                "Returning unfiltered resources: " + dump_json_compact(Json::parse(kRegistry))}));
}

TEST_F(LocalResourcesTest, RegistryWithoutJdkIsListedUnchanged) {
  // Without a jdk member, both listings pass the document on untouched and add no filter block.
  // The expected text also shows that members keep their input order, with jmeter ahead of extra.
  write_registry(R"({"jmeter": {"apache-jmeter-5.6.3": {}}, "extra": [1, 2]})");
  for (const char* query : {"", "?unfiltered=true"}) {
    SCOPED_TRACE(query);
    const auto reply = backend_.get(std::string("/local/resources") + query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.text, R"({"jmeter":{"apache-jmeter-5.6.3":{}},"extra":[1,2]})");
  }
}

TEST_F(LocalResourcesTest, BadRegistriesReachTheCatchAll) {
  // Truncated JSON becomes a 400 "Validation error". The exception handler logs it as a WARNING of
  // the form "type: message" on its own channel, not on root.
  write_registry("{\"jdk\": {");
  const auto corrupt = backend_.get("/local/resources?unfiltered=true");
  EXPECT_EQ(corrupt.status, 400);
  EXPECT_EQ(corrupt.body["error"], "Validation error");
  EXPECT_EQ(corrupt.body["type"], "JsonParseError");
  EXPECT_EQ(
      capture_.messages("middleware.exception_handler", "WARNING"),
      std::vector<std::string>{"JsonParseError: " + corrupt.body["message"].get<std::string>()});

  // A jdk array makes the filtered listing raise, which surfaces as a 500.
  write_registry(R"({"jdk": ["temurin-jdk17-linux-x64"], "jmeter": {}})");
  const auto wrong_shape = backend_.get("/local/resources");
  EXPECT_EQ(wrong_shape.status, 500);
  EXPECT_EQ(wrong_shape.body["error"], "Internal server error");
  // The unfiltered listing never looks inside, so it passes the document on.
  EXPECT_EQ(backend_.get("/local/resources?unfiltered=true").status, 200);
}

TEST_F(LocalResourcesTest, UnreadableRegistryAnswersPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  write_registry(kRegistry);
  // With every permission bit cleared the read fails, and the handler maps that to 403 with type
  // PermissionDeniedError.
  std::filesystem::permissions(backend_.working_directory() / "resources" / "local_resources.json",
                               std::filesystem::perms::none);
  const auto reply = backend_.get("/local/resources");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body["error"], "Permission denied");
  EXPECT_EQ(reply.body["type"], "PermissionDeniedError");
}

}  // namespace
}  // namespace vornelle
