#include <gtest/gtest.h>

#include <filesystem>

#include "core/exceptions.h"
#include "core/settings.h"
#include "core/timestamp.h"
#include "data_classes/config_environment_data.h"
#include "data_classes/jvm_settings.h"
#include "services/environment_service.h"
#include "support/temp_dir.h"
#include "utils/slug.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;

TEST(Slug, NamesBecomeIds) {
  const struct {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My Test Env", "my-test-env"},
      {"Ünïcödé Ñame", "unicode-name"},
      {"日本語", ""},
      {"!!!", ""},
      {"a_-_b", "a_-_b"},
      {"  --Hello,   World--  ", "hello-world"},
      {"__x__", "x"},
      {"a\t\nb\x1c" "c", "a-b-c"},
      {"Ｆｕｌｌ ｗｉｄｔｈ", "full-width"},
      {"ﬁle", "file"},
      {"Æsir œuvre", "sir-uvre"},
      {"snake__case", "snake__case"},
      {"a - - b", "a-b"},
      {"\xff\xfe", ""},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify(c.name), c.slug);
  }
}

TEST(Slug, WindowsBudgetNeverGoesBelowFiftyAndDropsTrailingHyphens) {
  const std::string long_slug(200, 'a');
  EXPECT_EQ(apply_windows_length_budget(long_slug, 120).size(), 50u);
  EXPECT_EQ(apply_windows_length_budget(long_slug, 20).size(), 108u);
  EXPECT_EQ(apply_windows_length_budget(std::string(49, 'a') + "--" + std::string(60, 'b'), 100),
            std::string(49, 'a'));
  EXPECT_EQ(apply_windows_length_budget(std::string(49, 'a') + "_" + std::string(60, 'b'), 100),
            std::string(49, 'a') + "_");
  EXPECT_EQ(apply_windows_length_budget("short", 500), "short");
}

class UniqueIdTest : public ::testing::Test {
 protected:
  UniqueIdTest() : scoped_(Settings{tmp_.path() / ".vornelle-environment-manager", ""}) {}
  void make(const std::string& name) { fs::create_directories(environments_dir() / name); }

  testing::TempDir tmp_;
  ScopedSettings scoped_;
};

TEST_F(UniqueIdTest, SuffixesSkipTakenNamesAndTheExcludedIdIsFree) {
  EXPECT_EQ(EnvironmentService::generate_unique_env_id("My Test Env"), "my-test-env");
  make("my-test-env");
  make("my-test-env-1");
  EXPECT_EQ(EnvironmentService::generate_unique_env_id("My Test Env"), "my-test-env-2");
  EXPECT_EQ(EnvironmentService::generate_unique_env_id("my test env", "my-test-env-1"),
            "my-test-env-1");
  EXPECT_EQ(EnvironmentService::generate_unique_env_id("!!!"), "environment");
  make("environment");
  EXPECT_EQ(EnvironmentService::generate_unique_env_id(""), "environment-1");
  // A file takes a name as much as a folder does.
  testing::write_file(environments_dir() / "plain", "x");
  EXPECT_EQ(EnvironmentService::generate_unique_env_id("Plain"), "plain-1");
}

TEST_F(UniqueIdTest, UrlIdsMustBePlainNames) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(EnvironmentService::environment_dir(id), std::nullopt) << id;
  }
  EXPECT_EQ(EnvironmentService::environment_dir("x"), environments_dir() / "x");
}

TEST_F(UniqueIdTest, StructureBlockNamesTheFourPaths) {
  const fs::path env_dir = environments_dir() / "x";
  const Json block =
      EnvironmentService::build_environment_structure_info(env_dir, env_dir / "config.json");
  EXPECT_EQ(block, Json::parse("{\"jvm_folder\": \"" + (env_dir / "jvm").string() +
                               "\", \"jmeter_folder\": \"" + (env_dir / "jmeter").string() +
                               "\", \"config_file\": \"" + (env_dir / "config.json").string() +
                               "\", \"jvm_config_file\": \"" + (env_dir / "jvm.json").string() +
                               "\"}"));
}

Json config_values() {
  return Json::parse(R"({"env_id": "e", "env_name": "E", "bundle_id": "b", "jdk_id": "j",
      "jdk_version": "17", "jdk_build": "9", "jdk_provider": "temurin"})");
}

TEST(EnvironmentConfigRecord, DefaultsAndKeyOrder) {
  const Json json = EnvironmentConfig::from_json(config_values()).to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"env_id", "env_name", "description", "bundle_id",
                                            "bundle_version", "bundle_build", "jdk_id",
                                            "jdk_version", "jdk_build", "jdk_provider",
                                            "created_at"}));
  EXPECT_EQ(json["description"], "");
  EXPECT_EQ(json["bundle_version"], "unknown");
  EXPECT_TRUE(is_timestamp(json["created_at"].get<std::string>()));
}

TEST(EnvironmentConfigRecord, WrongTypesNameTheField) {
  const struct {
    const char* field;
    Json value;
  } cases[] = {{"jdk_version", 17},     {"bundle_build", 101},        {"env_name", nullptr},
               {"description", Json::array()}, {"jdk_provider", Json::object()},
               {"created_at", "yesterday"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Json values = config_values();
    values[c.field] = c.value;
    try {
      EnvironmentConfig::from_json(values);
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_NE(e.message().find(c.field), std::string::npos) << e.message();
    }
  }
  Json missing = config_values();
  missing.erase("jdk_build");
  EXPECT_THROW(EnvironmentConfig::from_json(missing), InvalidValueError);
  Json settings = Json::parse(R"({"heap": "", "gc_algo": "", "jvm_args": "", "java_home": "x"})");
  EXPECT_THROW(JVMSettings::from_json(settings), InvalidValueError);
  settings["java_executable"] = 5;
  EXPECT_THROW(JVMSettings::from_json(settings), InvalidValueError);
}

}  // namespace
}  // namespace vornelle
