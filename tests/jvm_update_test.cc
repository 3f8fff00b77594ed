// POST /local/environments/<env_id>/jvm through the real server.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/timestamp.h"
#include "support/environment_fixture.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Sends the body to the environment's jvm endpoint on the running backend.
class JvmUpdateTest : public EnvironmentFixture {
 protected:
  Reply update(const std::string& env_id, const std::string& body) {
    return backend_->post("/local/environments/" + env_id + "/jvm", body);
  }
};

// "none" removes heap, an array of text is joined with spaces, and whitespace-only text is stored
// as empty. updated_config repeats the request's jvm object.
TEST_F(JvmUpdateTest, NoneArraysAndBlanks) {
  prepare_resources();
  const std::string id = create_ok("Tuned");
  const std::string body =
      R"({"jvm": {"heap": "none", "jvm_args": ["-Xss512k", "-Dfoo=1"], "gc_algo": "   "}})";
  const Reply reply = update(id, body);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["result"], "Success");
  EXPECT_EQ(reply.body["message"], "JVM configuration updated successfully");
  EXPECT_EQ(reply.body["environment"], id);
  EXPECT_EQ(reply.body["updated_config"], Json::parse(body)["jvm"]);
  EXPECT_TRUE(is_timestamp(reply.body["timestamp"].get<std::string>()));

  const Json jvm = read_json(env_dir(id) / "jvm.json");
  EXPECT_FALSE(jvm.contains("heap"));
  EXPECT_EQ(jvm["gc_algo"], "");
  EXPECT_EQ(jvm["jvm_args"], "-Xss512k -Dfoo=1");
  EXPECT_TRUE(jvm.contains("updated_at"));

  // A removed key set again goes to the end; text is stored untrimmed, and
  // the scripts get whole MiB while jvm.json keeps what was sent.
  ASSERT_EQ(update(id, R"({"jvm": {"heap": " -Xmx1.5g "}})").status, 200);
  const Json again = read_json(env_dir(id) / "jvm.json");
  EXPECT_EQ(again["heap"], " -Xmx1.5g ");
  // The re-added heap key comes last in the stored object.
  EXPECT_EQ(std::prev(again.end()).key(), "heap");
  EXPECT_NE(read_file(bin_dir(id) / "setenv.sh").find("1536m"), std::string::npos);
}

// The body is checked before the environment is looked up, so "missing" gets 400, not 404. The
// object check comes first, then the need for a known key, then unknown keys, of which only the
// first is named.
TEST_F(JvmUpdateTest, BodyChecksComeFirst) {
  const struct {
    const char* body;
    const char* error;
    const char* message;
  } cases[] = {
      {"{}", "Invalid request structure", "Request must contain a \"jvm\" object"},
      {"[1]", "Invalid request structure", "Request must contain a \"jvm\" object"},
      {R"({"jvm": 5})", "Invalid request structure", "Request must contain a \"jvm\" object"},
      {R"({"jvm": {"foo": 1}})", "No JVM configuration provided",
       "At least one of heap, gc_algo, or jvm_args must be provided"},
      {R"({"jvm": {"heap": "-Xmx1g", "foo": 1, "bar": 2}})", "Invalid JVM configuration key",
       "Invalid key \"foo\". Valid keys are: heap, gc_algo, jvm_args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // For an environment that does not exist: the body is checked first.
    const Reply reply = update("missing", c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body["error"], c.error);
    EXPECT_EQ(reply.body["message"], c.message);
  }
}

TEST_F(JvmUpdateTest, MissingEnvironmentAndFiles) {
  prepare_resources();
  const std::string id = create_ok("Partial");
  const std::string heap = R"({"jvm": {"heap": "-Xmx2g"}})";
  // An id of ".." is answered as an unknown environment.
  Reply reply = update("..", heap);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, Json::parse(R"({"error": "Environment not found", "message": "Environment not found"})"));

  // No bin folder: jvm.json is written, the answer is a 404 naming the folder.
  const std::string script_before = read_file(bin_dir(id) / "setenv.sh");
  // With the bin folder moved away, jvm.json is saved first, then the bin search fails with 404.
  // The old setenv.sh is left as it was.
  fs::rename(bin_dir(id), bin_dir(id).parent_path() / "moved-bin");
  reply = update(id, heap);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["message"], "Failed to update JVM configuration: JMeter bin directory not found in " +
                                       (env_dir(id) / "jmeter").string());
  EXPECT_EQ(read_json(env_dir(id) / "jvm.json")["heap"], "-Xmx2g");
  fs::rename(bin_dir(id).parent_path() / "moved-bin", bin_dir(id));
  EXPECT_EQ(read_file(bin_dir(id) / "setenv.sh"), script_before);

  // A number is stored as sent; the scripts cannot be made from it.
  reply = update(id, R"({"jvm": {"heap": 4}})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"], "JVM configuration update failed");
  EXPECT_EQ(read_json(env_dir(id) / "jvm.json")["heap"], 4);

  // A jvm_args array with a non-text element writes nothing.
  const std::string jvm_before = read_file(env_dir(id) / "jvm.json");
  // A non-text array element is rejected before jvm.json is written.
  reply = update(id, R"({"jvm": {"jvm_args": ["-Xss1m", 3]}})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(read_file(env_dir(id) / "jvm.json"), jvm_before);

  fs::remove(env_dir(id) / "jvm.json");
  reply = update(id, heap);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["message"], "JVM configuration file not found");
}

}  // namespace
}  // namespace vornelle
