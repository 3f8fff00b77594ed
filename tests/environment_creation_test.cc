// Environment creation through the real server, against a local HTTPS
// catalog serving archives built in the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <set>

#include "core/logging.h"
#include "support/environment_fixture.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class CreationTest : public EnvironmentFixture {};

TEST_F(CreationTest, FirstCreationDownloadsAndRegistersBothSecondDownloadsNothing) {
  prepare_resources();
  const Reply reply = create("My Test Env");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["result"], "Success");
  EXPECT_EQ(reply.body["message"],
            "Environment My Test Env created successfully with structured folders");
  const Json& environment = reply.body["environment"];
  EXPECT_EQ(environment["env_id"], "my-test-env");
  EXPECT_EQ(environment["description"], "load test");
  EXPECT_EQ(environment["bundle_version"], "5.6.3");
  EXPECT_EQ(environment["jdk_build"], "9");
  EXPECT_EQ(environment["jdk_provider"], "temurin");
  EXPECT_EQ(environment.size(), 11u);
  const fs::path env = env_dir("my-test-env");
  EXPECT_EQ(reply.body["structure"]["jvm_folder"], (env / "jvm").string());
  EXPECT_EQ(reply.body["structure"]["jvm_config_file"], (env / "jvm.json").string());
  EXPECT_FALSE(fs::exists(env / "jvm"));

  // Files as written at creation: the record serialiser, no final line break.
  const std::string config_text = read_file(env / "config.json");
  EXPECT_EQ(config_text.back(), '}');
  EXPECT_EQ(Json::parse(config_text), environment);
  const Json jvm = read_json(env / "jvm.json");
  EXPECT_EQ(jvm["java_home"], "resources/jdk/temurin-jdk17-linux-x64/jdk-17.0.9+9");
  EXPECT_EQ(jvm["java_executable"], "resources/jdk/temurin-jdk17-linux-x64/jdk-17.0.9+9/bin/java");
  EXPECT_EQ(jvm["gc_algo"].get<std::string>().rfind("-XX:+UseZGC", 0), 0u);
  EXPECT_TRUE(fs::exists(bin_dir("my-test-env") / "setenv.sh"));
  EXPECT_TRUE(fs::exists(bin_dir("my-test-env") / "setenv.bat"));

  // The JDK is registered with its build folder and its archive is gone; the
  // JMeter zip stays cached and registered.
  const Json registry = read_json(wd() / "resources" / "local_resources.json");
  EXPECT_EQ(registry["jdk"][kJdk17]["extracted_dir"], "jdk-17.0.9+9");
  EXPECT_EQ(registry["jmeter"][kJMeter]["version"], "5.6.3");
  EXPECT_FALSE(fs::exists(wd() / "resources" / "jdk" / "temurin-jdk17-linux-x64.tar.gz"));
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jmeter" / "apache-jmeter-5.6.3.zip"));
  EXPECT_EQ(catalog_->requests("/jdk17.tar.gz"), 1);
  EXPECT_EQ(catalog_->requests("/jmeter.zip"), 1);

  const Reply second = create("My Test Env");
  ASSERT_EQ(second.status, 200) << second.text;
  EXPECT_EQ(second.body["environment"]["env_id"], "my-test-env-1");
  EXPECT_EQ(catalog_->requests("/jdk17.tar.gz"), 1);
  EXPECT_EQ(catalog_->requests("/jmeter.zip"), 1);
}

TEST_F(CreationTest, QueryParametersWithNullBody) {
  prepare_resources();
  const Reply reply = backend_->post(
      "/local/environments?jdk=temurin-jdk17-linux-x64&jmeter=apache-jmeter-5.6.3"
      "&env_name=From%20Query&description=by%20query",
      "null");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["environment"]["env_id"], "from-query");
  EXPECT_EQ(reply.body["environment"]["description"], "by query");

  // Body values win unless empty; a body "description" wins even when empty.
  Json body = Json::object();
  body["jdk_id"] = "";
  body["jmeter_id"] = kJMeter;
  body["env_name"] = "Mixed";
  body["description"] = "";
  const Reply mixed = backend_->post_json(
      "/local/environments?jdk=temurin-jdk17-linux-x64&description=ignored", body);
  ASSERT_EQ(mixed.status, 200) << mixed.text;
  EXPECT_EQ(mixed.body["environment"]["jdk_id"], kJdk17);
  EXPECT_EQ(mixed.body["environment"]["description"], "");
}

TEST_F(CreationTest, RequestAndCatalogErrors) {
  // Without a registry: asks to initialize first and creates nothing.
  Reply reply = create("Env");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["message"],
            "Local resources not available. Please initialize and download resources first.");
  EXPECT_FALSE(fs::exists(wd() / "environments"));

  prepare_resources();
  const struct {
    const char* label;
    Json body;
    int status;
    const char* error;
    const char* message;
  } cases[] = {
      {"missing name", Json{{"jdk_id", kJdk17}, {"jmeter_id", kJMeter}}, 400,
       "Missing required parameters", "jdk_id, jmeter_id, and env_name parameters are required"},
      {"unknown both", Json{{"jdk_id", "nope"}, {"jmeter_id", "gone"}, {"env_name", "x"}}, 400,
       "Environment creation failed",
       "JMeter gone is not available remotely. Please select another."},
      {"unknown jdk", Json{{"jdk_id", "nope"}, {"jmeter_id", kJMeter}, {"env_name", "x"}}, 400,
       "Environment creation failed",
       "JDK nope is not available. Please ensure the JDK is available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    reply = backend_->post_json("/local/environments", c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body["error"], c.error);
    EXPECT_EQ(reply.body["message"], c.message);
  }
  EXPECT_FALSE(fs::exists(wd() / "environments"));

  // Bodies that are not JSON never reach the handler's own checks.
  for (const auto& [body, type] : {std::pair<std::string, std::string>{"{}", "text/plain"},
                                   {"{}", ""},
                                   {"{broken", "application/json"},
                                   {"[1]", "application/json"}}) {
    SCOPED_TRACE(body + " as " + type);
    reply = backend_->post("/local/environments", body, type);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body["error"], "Internal server error");
  }
}

TEST_F(CreationTest, NumericCatalogVersionFailsAfterExtractionAndNextIdTakesSuffix) {
  prepare_resources();
  Json remote = catalog();
  remote["jmeter"][kJMeter]["version"] = 5.6;
  write_file(wd() / "resources" / "remote_resources.json", remote.dump());
  const Reply reply = create("Numbers");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["error"], "Environment creation failed");
  EXPECT_NE(reply.body["message"].get<std::string>().find("bundle_version"), std::string::npos);
  // The folder stays with the extracted bundle but without records.
  EXPECT_TRUE(fs::exists(bin_dir("numbers") / "jmeter.sh"));
  EXPECT_FALSE(fs::exists(env_dir("numbers") / "config.json"));

  remote["jmeter"][kJMeter]["version"] = "5.6.3";
  write_file(wd() / "resources" / "remote_resources.json", remote.dump());
  // The registry kept the numeric entry from the download: take it away so
  // the remote one applies again.
  write_file(wd() / "resources" / "local_resources.json", "{\"jdk\": {}, \"jmeter\": {}}");
  fs::remove(wd() / "resources" / "jmeter" / "apache-jmeter-5.6.3.zip");
  EXPECT_EQ(create_ok("Numbers"), "numbers-1");
}

TEST_F(CreationTest, ArchiveProblems) {
  prepare_resources();
  // A damaged cached zip is replaced; the remote entry supplies the versions.
  const fs::path cached = wd() / "resources" / "jmeter" / "apache-jmeter-5.6.3.zip";
  fs::create_directories(cached.parent_path());
  write_file(cached, "PK not really a zip");
  Json registry = Json::parse(R"({"jdk": {}, "jmeter": {}})");
  registry["jmeter"][kJMeter] = Json{{"url", "https://unused.test/x.zip"}, {"version", "old"}};
  write_file(wd() / "resources" / "local_resources.json", registry.dump());
  log::Capture capture;
  const Reply reply = create("Damaged");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["environment"]["bundle_version"], "5.6.3");
  EXPECT_TRUE(capture.contains("services.environment_service", "WARNING",
                               "JMeter archive " + cached.string() +
                                   " is corrupted, removing and re-downloading..."));

  // Listed locally, zip gone, no longer in the remote catalog.
  fs::remove(cached);
  Json remote = catalog();
  remote["jmeter"].erase(kJMeter);
  write_file(wd() / "resources" / "remote_resources.json", remote.dump());
  const Reply gone = create("Gone");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body["message"], "JMeter apache-jmeter-5.6.3 not found in remote resources");
}

TEST_F(CreationTest, BundleWithoutBinFolderFailsAfterWritingRecords) {
  prepare_resources();
  ArchiveBuilder("apache-jmeter-5.6.3/")
      .file("apache-jmeter-5.6.3/lib/core.jar", "jar")
      .write_zip(files_ / "nobin.zip");
  catalog_->serve_file("/jmeter.zip", files_ / "nobin.zip");
  log::Capture capture;
  const Reply reply = create("No Bin");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["message"],
            "JMeter bin directory not found in " + (env_dir("no-bin") / "jmeter").string());
  EXPECT_TRUE(capture.contains(
      "services.environment_service", "ERROR",
      "JMeter bin directory not found, skipping setenv generation for environment no-bin"));
  const Reply listing = backend_->get("/local/environments");
  ASSERT_EQ(listing.body["environments"].size(), 1u);
  EXPECT_EQ(listing.body["environments"][0]["env_id"], "no-bin");
}

TEST_F(CreationTest, MacBundleJdkUsesContentsHome) {
  prepare_resources();
  const std::string env_id = create_ok("Mac", kJdkMac);
  const Json jvm = read_json(env_dir(env_id) / "jvm.json");
  EXPECT_EQ(jvm["java_home"], "resources/jdk/zulu-jdk17-macos-x64/zulu-17.jdk/Contents/Home");
  EXPECT_EQ(jvm["java_executable"],
            "resources/jdk/zulu-jdk17-macos-x64/zulu-17.jdk/Contents/Home/bin/java");
}

TEST_F(CreationTest, SimultaneousCreationsWithOneNameGetTwoFolders) {
  prepare_resources();
  ASSERT_EQ(create_ok("Warm Up"), "warm-up");  // JDK and bundle cached
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < 4; ++i) {
    replies.push_back(std::async(std::launch::async, [this] { return create("Same Name"); }));
  }
  std::set<std::string> ids;
  for (auto& future : replies) {
    const Reply reply = future.get();
    ASSERT_EQ(reply.status, 200) << reply.text;
    ids.insert(reply.body["environment"]["env_id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"same-name", "same-name-1", "same-name-2", "same-name-3"}));
  for (const auto& id : ids) {
    EXPECT_EQ(read_json(env_dir(id) / "config.json")["env_id"], id);
  }
}

TEST_F(CreationTest, JdkProvisioningEdgeCases) {
  prepare_resources();
  create_ok("First");
  // A registered JDK whose shared folder was removed by hand is fetched again.
  fs::remove_all(wd() / "resources" / "jdk" / kJdk17);
  create_ok("Second");
  EXPECT_EQ(catalog_->requests("/jdk17.tar.gz"), 2);
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jdk" / kJdk17 / "jdk-17.0.9+9" / "bin" / "java"));

  // A stale "extracted_dir" falls back to the shared folder.
  Json registry = read_json(wd() / "resources" / "local_resources.json");
  registry["jdk"][kJdk17]["extracted_dir"] = "gone-build";
  write_file(wd() / "resources" / "local_resources.json", registry.dump());
  const std::string third = create_ok("Third");
  EXPECT_EQ(read_json(env_dir(third) / "jvm.json")["java_home"],
            "resources/jdk/temurin-jdk17-linux-x64/jdk-17.0.9+9");
  EXPECT_EQ(catalog_->requests("/jdk17.tar.gz"), 2);

  // A leftover staging folder of a stopped extraction is never taken for a JDK.
  fs::remove_all(wd() / "resources" / "jdk" / kJdk21);
  write_file(wd() / "resources" / "jdk" / kJdk21 / ".staging-1-0" / "jdk" / "bin" / "java", "x");
  registry = read_json(wd() / "resources" / "local_resources.json");
  registry["jdk"][kJdk21] = catalog()["jdk"][kJdk21];
  write_file(wd() / "resources" / "local_resources.json", registry.dump());
  const std::string fourth = create_ok("Fourth", kJdk21);
  EXPECT_EQ(catalog_->requests("/jdk21.tar.gz"), 1);
  EXPECT_FALSE(fs::exists(wd() / "resources" / "jdk" / kJdk21 / ".staging-1-0"));
  EXPECT_EQ(read_json(env_dir(fourth) / "jvm.json")["java_home"],
            "resources/jdk/temurin-jdk21-linux-x64/jdk-21.0.2+13");
}

TEST_F(CreationTest, JavaOutsideBinFolderIsAnInvalidHome) {
  prepare_resources();
  ArchiveBuilder("odd-jdk/").file("odd-jdk/java", "#!/bin/sh\n", 0755).write_tar_gz(files_ / "odd.tar.gz");
  catalog_->serve_file("/jdk17.tar.gz", files_ / "odd.tar.gz");
  const Reply reply = create("Odd");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body["message"],
            "Invalid Java home structure: " + (wd() / "resources" / "jdk" / kJdk17).string());
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jdk" / kJdk17 / "odd-jdk" / "java"));
}

}  // namespace
}  // namespace vornelle
