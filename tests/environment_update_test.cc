// Environment update, rename and the JDK and JMeter switches.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/logging.h"
#include "core/timestamp.h"
#include "support/environment_fixture.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class UpdateTest : public EnvironmentFixture {
 protected:
  Reply put(const std::string& env_id, const Json& body) {
    return backend_->put_json("/local/environments/" + env_id, body);
  }
};

TEST_F(UpdateTest, EmptyBodyOnlyStampsUpdatedAt) {
  prepare_resources();
  const std::string id = create_ok("Stamp");
  for (const char* body : {"{}", "null"}) {
    const Reply reply = backend_->put("/local/environments/" + id, body);
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.body["message"], "Environment updated successfully");
    EXPECT_FALSE(reply.body.contains("old_env_id"));
    EXPECT_TRUE(is_timestamp(reply.body["environment"]["updated_at"].get<std::string>()));
    EXPECT_EQ(read_json(env_dir(id) / "config.json"), reply.body["environment"]);
  }
}

TEST_F(UpdateTest, RenameTakesFreeIdAndBackToOwnIdIsNoRename) {
  prepare_resources();
  const std::string first = create_ok("Alpha");
  const std::string second = create_ok("Beta");
  // Into a taken name: the next numbered id.
  Reply reply = put(second, Json{{"env_name", "Alpha"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["message"], "Environment renamed from beta to alpha-1");
  EXPECT_EQ(reply.body["env_id"], "alpha-1");
  EXPECT_EQ(reply.body["old_env_id"], "beta");
  EXPECT_FALSE(fs::exists(env_dir("beta")));
  EXPECT_EQ(read_json(env_dir("alpha-1") / "config.json")["env_id"], "alpha-1");
  EXPECT_EQ(read_json(env_dir("alpha-1") / "config.json")["env_name"], "Alpha");

  // A name whose slug is its own id: the name changes, the folder stays.
  reply = put("alpha-1", Json{{"env_name", "ALPHA!"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["message"], "Environment updated successfully");
  EXPECT_EQ(reply.body["environment"]["env_name"], "ALPHA!");
  EXPECT_TRUE(fs::exists(env_dir("alpha-1")));
  EXPECT_EQ(first, "alpha");

  // Description: null keeps it, "" clears it; non-ASCII is escaped on rewrite.
  reply = put("alpha-1", Json{{"description", nullptr}, {"env_name", "ALPHA!"}});
  EXPECT_EQ(reply.body["environment"]["description"], "load test");
  reply = put("alpha-1", Json{{"description", "Ünïcödé"}});
  EXPECT_NE(read_file(env_dir("alpha-1") / "config.json").find("\\u00dcn\\u00ef"),
            std::string::npos);
  reply = put("alpha-1", Json{{"description", ""}});
  EXPECT_EQ(reply.body["environment"]["description"], "");
}

TEST_F(UpdateTest, FailuresAnswerFiveHundred) {
  prepare_resources();
  const std::string id = create_ok("Fails");
  const std::string before = read_file(env_dir(id) / "config.json");
  const struct {
    const char* label;
    std::string env_id;
    Json body;
    std::string message;
  } cases[] = {
      {"missing", "nope", Json::object(), "Config file for environment nope does not exist"},
      {"dot-dot", "..", Json::object(), "Config file for environment .. does not exist"},
      {"empty jdk", id, Json{{"jdk_id", ""}}, "JDK ID cannot be empty"},
      {"null jdk", id, Json{{"jdk_id", nullptr}}, "JDK ID cannot be empty"},
      {"unknown jdk", id, Json{{"jdk_id", "ghost-jdk"}},
       "JDK ghost-jdk not found in resources. Please ensure the JDK is available."},
      {"unknown jmeter", id, Json{{"jmeter_id", "ghost"}},
       "JMeter ghost not found in resources. Please ensure the JMeter bundle is available."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Reply reply = put(c.env_id, c.body);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body["error"], "Environment update failed");
    EXPECT_EQ(reply.body["message"], c.message);
  }
  EXPECT_EQ(read_file(env_dir(id) / "config.json"), before);
  // A body that is not JSON goes to the catch-all.
  EXPECT_EQ(backend_->put("/local/environments/" + id, "{", "application/json").body["error"],
            "Internal server error");
}

TEST_F(UpdateTest, JdkSwitchFromEightToTwentyOneReplacesEditedSettings) {
  prepare_resources();
  const std::string id = create_ok("Switch", kJdk8);
  Json jvm = read_json(env_dir(id) / "jvm.json");
  EXPECT_EQ(jvm["gc_algo"].get<std::string>().rfind("-XX:+UseParallelGC", 0), 0u);
  ASSERT_EQ(backend_->post_json("/local/environments/" + id + "/jvm",
                                Json{{"jvm", {{"heap", "-Xmx1g"}}}})
                .status,
            200);

  const Reply reply = put(id, Json{{"jdk_id", kJdk21}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["environment"]["jdk_id"], kJdk21);
  EXPECT_EQ(reply.body["environment"]["jdk_version"], "21.0.2");
  EXPECT_EQ(reply.body["environment"]["jdk_build"], "13");
  jvm = read_json(env_dir(id) / "jvm.json");
  EXPECT_EQ(jvm["gc_algo"].get<std::string>().rfind("-XX:+UseZGC -XX:SoftMaxHeapSize=", 0), 0u);
  EXPECT_NE(jvm["heap"], "-Xmx1g");
  EXPECT_EQ(jvm["java_home"], "resources/jdk/temurin-jdk21-linux-x64/jdk-21.0.2+13");
  EXPECT_TRUE(jvm.contains("updated_at"));
  EXPECT_NE(read_file(bin_dir(id) / "setenv.sh").find("jdk-21.0.2+13"), std::string::npos);
  // The old build stays for other environments.
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jdk" / kJdk8));
}

TEST_F(UpdateTest, RenameAndJdkSwitchInOneRequest) {
  prepare_resources();
  const std::string id = create_ok("Before");
  const Reply reply = put(id, Json{{"env_name", "After"}, {"jdk_id", kJdk21}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["env_id"], "after");
  EXPECT_EQ(reply.body["old_env_id"], "before");
  EXPECT_EQ(read_json(env_dir("after") / "jvm.json")["java_home"],
            "resources/jdk/temurin-jdk21-linux-x64/jdk-21.0.2+13");
  EXPECT_EQ(read_json(env_dir("after") / "config.json")["jdk_id"], kJdk21);
}

TEST_F(UpdateTest, JmeterSwitchWithCachedArchiveDownloadsNothing) {
  prepare_resources();
  const std::string id = create_ok("Bundle");
  // Cache the other bundle by hand: the switch must use it as it is.
  fs::copy_file(jmeter_other_zip_, wd() / "resources" / "jmeter" / "apache-jmeter-5.6.2.zip");
  write_file(env_dir(id) / "jmeter" / "stale.txt", "old");
  const Reply reply = put(id, Json{{"jmeter_id", kJMeterOther}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(catalog_->requests("/jmeter-5.6.2.zip"), 0);
  const Json& config = reply.body["environment"];
  EXPECT_EQ(config["jmeter_id"], kJMeterOther);
  EXPECT_EQ(config["bundle_id"], kJMeterOther);
  EXPECT_EQ(config["bundle_version"], "5.6.2");
  EXPECT_FALSE(fs::exists(env_dir(id) / "jmeter" / "stale.txt"));
  EXPECT_FALSE(fs::exists(env_dir(id) / "jmeter" / "apache-jmeter-5.6.3"));
  const fs::path new_bin = env_dir(id) / "jmeter" / "apache-jmeter-5.6.2" / "bin";
  EXPECT_TRUE(fs::exists(new_bin / "setenv.sh"));
  // The remote entry was registered.
  EXPECT_EQ(read_json(wd() / "resources" / "local_resources.json")["jmeter"][kJMeterOther]["version"],
            "5.6.2");

  // The same id again, empty or null: the folder is not touched.
  write_file(env_dir(id) / "jmeter" / "marker", "x");
  for (const Json& value : {Json(kJMeterOther), Json(""), Json(nullptr)}) {
    EXPECT_EQ(put(id, Json{{"jmeter_id", value}}).status, 200);
    EXPECT_TRUE(fs::exists(env_dir(id) / "jmeter" / "marker"));
  }
}

}  // namespace
}  // namespace vornelle
