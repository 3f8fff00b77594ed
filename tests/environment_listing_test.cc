// Listing, details and deletion of environments through the real server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/environment_fixture.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class ListingTest : public EnvironmentFixture {};

TEST_F(ListingTest, EmptyWithoutEnvironmentsFolder) {
  const Reply reply = backend_->get("/local/environments");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Json::parse(R"({"environments": []})"));
}

TEST_F(ListingTest, ListsConfigsWithStructureAndSkipsFoldersWithoutConfig) {
  prepare_resources();
  const std::string id = create_ok("Listed");
  fs::create_directories(env_dir("leftover") / "jmeter");
  write_file(wd() / "environments" / "stray-file", "x");
  const Reply reply = backend_->get("/local/environments");
  ASSERT_EQ(reply.status, 200);
  ASSERT_EQ(reply.body["environments"].size(), 1u);
  const Json& listed = reply.body["environments"][0];
  EXPECT_EQ(listed["env_id"], id);
  EXPECT_EQ(listed["structure"]["config_file"], (env_dir(id) / "config.json").string());

  // A leftover folder without config.json still has details.
  const Reply details = backend_->get("/local/environments/leftover");
  EXPECT_EQ(details.status, 200);
  EXPECT_EQ(details.body["environment"], Json::parse(R"({"error": "Environment configuration not found"})"));
  EXPECT_EQ(details.body["jvm"], Json::parse(R"({"error": "JVM configuration not found"})"));
  EXPECT_EQ(details.body["structure"]["jmeter_folder"], (env_dir("leftover") / "jmeter").string());
}

// The listing reads each config.json without asking first whether it exists:
// what does not stand there is still skipped, what cannot be read still fails.
TEST_F(ListingTest, ConfigThatIsADanglingLinkIsSkippedAndOneThatIsAFolderFails) {
  prepare_resources();
  const std::string id = create_ok("Listed");
  fs::create_directories(env_dir("dangling"));
  fs::create_symlink(files_ / "nowhere.json", env_dir("dangling") / "config.json");
  Reply reply = backend_->get("/local/environments");
  ASSERT_EQ(reply.status, 200) << reply.text;
  ASSERT_EQ(reply.body["environments"].size(), 1u);
  EXPECT_EQ(reply.body["environments"][0]["env_id"], id);

  fs::create_directories(env_dir("folder") / "config.json");
  reply = backend_->get("/local/environments");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"], "Failed to list environments");
  EXPECT_EQ(reply.body["message"], "[Errno 21] Is a directory: '" +
                                       (env_dir("folder") / "config.json").string() + "'");
}

// Listings reuse what they read of a config.json while the file stays the
// same, so every kind of change must still show at once: a rewrite in place
// that keeps the size, a replacement of the same size, damage, a new and a
// removed environment.
TEST_F(ListingTest, EveryChangeOfAnOlderConfigShowsInTheNextListing) {
  const auto record = [](const std::string& id, const std::string& description) {
    return R"({"env_id": ")" + id + R"(", "description": ")" + description + R"("})";
  };
  using Listed = std::map<std::string, std::string>;
  const auto descriptions = [&] {
    const Reply reply = backend_->get("/local/environments");
    EXPECT_EQ(reply.status, 200) << reply.text;
    Listed found;
    for (const Json& env : reply.body["environments"]) found[env["env_id"]] = env["description"];
    return found;
  };
  write_file(env_dir("alpha") / "config.json", record("alpha", "first"));
  write_file(env_dir("beta") / "config.json", record("beta", "first"));
  // Only files left alone for a while are reused; let these settle.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(descriptions(), (Listed{{"alpha", "first"}, {"beta", "first"}}));
  EXPECT_EQ(descriptions(), (Listed{{"alpha", "first"}, {"beta", "first"}}));

  {  // Same inode, same size.
    std::ofstream in_place(env_dir("alpha") / "config.json", std::ios::in | std::ios::out);
    in_place << record("alpha", "FIRST");
  }
  write_file(files_ / "beta.json", record("beta", "other"));
  fs::rename(files_ / "beta.json", env_dir("beta") / "config.json");
  write_file(env_dir("gamma") / "config.json", record("gamma", "new"));
  EXPECT_EQ(descriptions(), (Listed{{"alpha", "FIRST"}, {"beta", "other"}, {"gamma", "new"}}));

  fs::remove_all(env_dir("gamma"));
  EXPECT_EQ(descriptions(), (Listed{{"alpha", "FIRST"}, {"beta", "other"}}));

  write_file(env_dir("beta") / "config.json", "{not json");
  const Reply damaged = backend_->get("/local/environments");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.body["error"], "Failed to list environments");
}

TEST_F(ListingTest, DetailsCarryBothFilesAndJvmPlaceholder) {
  prepare_resources();
  const std::string id = create_ok("Details");
  fs::remove(env_dir(id) / "jvm.json");
  const Reply reply = backend_->get("/local/environments/" + id);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["environment"]["env_id"], id);
  EXPECT_EQ(reply.body["jvm"]["error"], "JVM configuration not found");
  EXPECT_FALSE(reply.body["environment"].contains("structure"));
}

TEST_F(ListingTest, DamagedConfigFailsListingAndDetails) {
  prepare_resources();
  const std::string id = create_ok("Damaged");
  write_file(env_dir(id) / "config.json", "{not json");
  const Reply listing = backend_->get("/local/environments");
  EXPECT_EQ(listing.status, 500);
  EXPECT_EQ(listing.body["error"], "Failed to list environments");
  const Reply details = backend_->get("/local/environments/" + id);
  EXPECT_EQ(details.status, 500);
  EXPECT_EQ(details.body["error"], "Failed to get environment");
}

TEST_F(ListingTest, DeletionTwiceAndIdsThatNameNothing) {
  prepare_resources();
  const std::string id = create_ok("Doomed");
  // A link inside points outside; deletion removes the link, not its target.
  write_file(files_ / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(files_ / "outside", env_dir(id) / "link");
  Reply reply = backend_->del("/local/environments/" + id);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Json::parse(R"({"result": "Success", "message": "Environment deleted successfully"})"));
  EXPECT_FALSE(fs::exists(env_dir(id)));
  EXPECT_TRUE(fs::exists(files_ / "outside" / "keep.txt"));
  // The shared JDK and the cached bundle stay.
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jdk" / kJdk17));
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jmeter" / "apache-jmeter-5.6.3.zip"));

  for (const std::string& bad : {id, std::string(".."), std::string("a%5Cb"), std::string("%2E%2E")}) {
    SCOPED_TRACE(bad);
    reply = backend_->del("/local/environments/" + bad);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body["error"], "Environment not found");
    reply = backend_->get("/local/environments/" + bad);
    EXPECT_EQ(reply.status, 404);
  }
  EXPECT_EQ(backend_->get("/local/environments/a%5Cb").body["message"],
            "Environment with id a\\b does not exist");
  EXPECT_TRUE(fs::exists(wd() / "environments"));
}

TEST_F(ListingTest, EnvironmentFolderThatIsALinkIsRefused) {
  fs::create_directories(files_ / "elsewhere");
  write_file(files_ / "elsewhere" / "config.json", "{}");
  fs::create_directories(wd() / "environments");
  fs::create_directory_symlink(files_ / "elsewhere", env_dir("linked"));
  const Reply reply = backend_->del("/local/environments/linked");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"], "Environment deletion failed");
  EXPECT_TRUE(fs::exists(files_ / "elsewhere" / "config.json"));
}

TEST_F(ListingTest, DefaultJvmConfigPathIsNotAnEnvironmentForGet) {
  prepare_resources();
  fs::create_directories(env_dir("default-jvm-config"));
  write_file(env_dir("default-jvm-config") / "config.json", R"({"env_id": "default-jvm-config"})");
  const Reply got = backend_->get("/local/environments/default-jvm-config");
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body.contains("jvm"));
  EXPECT_FALSE(got.body.contains("environment"));
  EXPECT_EQ(backend_->del("/local/environments/default-jvm-config").status, 200);
  EXPECT_FALSE(fs::exists(env_dir("default-jvm-config")));
}

}  // namespace
}  // namespace vornelle
