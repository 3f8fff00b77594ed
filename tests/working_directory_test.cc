/*
 * Tests the working-directory layout, the resource registries, relative-path rules, plain-name
 * checks and file search. The fixture installs Settings whose working directory lies inside a
 * fresh temporary folder that is not created up front, so every test starts from nothing on disk
 * and writes only the registry files it needs.
 */
#include "utils/working_directory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/settings.h"
#include "support/temp_dir.h"
#include "utils/file_search.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class WorkingDirectoryTest : public ::testing::Test {
 protected:
  WorkingDirectoryTest()
      : wd_(tmp_.path() / ".vornelle-environment-manager"),
        scoped_(Settings{wd_, "https://127.0.0.1:9"}) {}

  void write_local(const std::string& text) { write_file(local_resources_path(), text); }
  void write_remote(const std::string& text) { write_file(remote_resources_path(), text); }

  // Declaration order matters: tmp_ is built first, wd_ is derived from it, and scoped_ takes wd_
  // in its Settings.
  TempDir tmp_;
  fs::path wd_;
  ScopedSettings scoped_;
};

TEST(Settings, WorkingDirectoryPerOperatingSystem) {
  // The second argument selects the Windows layout under AppData/Roaming.
  EXPECT_EQ(working_directory_for_home("/home/u", false),
            fs::path("/home/u/.vornelle-environment-manager"));
  EXPECT_EQ(working_directory_for_home("/home/u", true),
            fs::path("/home/u/AppData/Roaming/.vornelle-environment-manager"));
}

TEST_F(WorkingDirectoryTest, LayoutLivesUnderTheWorkingDirectory) {
  EXPECT_EQ(working_directory(), wd_);
  EXPECT_EQ(local_resources_path(), wd_ / "resources" / "local_resources.json");
  EXPECT_EQ(remote_resources_path(), wd_ / "resources" / "remote_resources.json");
  EXPECT_EQ(environments_dir(), wd_ / "environments");
  EXPECT_FALSE(fs::exists(wd_));  // nothing is created by asking
}

TEST_F(WorkingDirectoryTest, InitialRegistryIsCreatedOnceAndNeverOverwritten) {
  // Only an absent file is written, so the second call leaves even non-JSON text untouched.
  create_initial_local_resources_json();
  EXPECT_EQ(testing::read_file(local_resources_path()),
            "{\n  \"jdk\": {},\n  \"jmeter\": {}\n}");
  write_local("not json at all");
  create_initial_local_resources_json();
  EXPECT_EQ(testing::read_file(local_resources_path()), "not json at all");
}

TEST_F(WorkingDirectoryTest, JdkLookupOrder) {
  // With neither registry on disk the lookup gives an empty object, not an error.
  EXPECT_EQ(get_jdk_info_from_resources("temurin-jdk17-linux-x64"), Json::object());

  write_remote(R"({"jdk": {"a": {"url": "remote-a"}, "b": {"url": "remote-b"}}})");
  write_local(R"({"jdk": {"a": {}, "b": {"url": "local-b", "extracted_dir": "jdk-b"}}})");
  // An empty local entry counts as absent; the local entry wins when filled.
  EXPECT_EQ(get_jdk_info_from_resources("a")["url"], "remote-a");
  EXPECT_EQ(get_jdk_info_from_resources("b")["extracted_dir"], "jdk-b");
  // An id in neither registry gives an empty object.
  EXPECT_EQ(get_jdk_info_from_resources("c"), Json::object());
}

// An empty id returns before any file is read, so the broken local registry never throws here.
TEST_F(WorkingDirectoryTest, EmptyIdReadsNothing) {
  write_local("{broken");
  EXPECT_EQ(get_jdk_info_from_resources(""), Json::object());
}

// A broken local registry is an error even though the remote one could answer; exactly one ERROR
// line goes to the root logger with the local prefix.
TEST_F(WorkingDirectoryTest, BrokenLocalRegistryFailsEvenWhenRemoteHasTheId) {
  write_remote(R"({"jdk": {"a": {"url": "remote-a"}}})");
  write_local("{broken");
  log::Capture capture;
  EXPECT_THROW(get_jdk_info_from_resources("a"), JsonParseError);
  const auto errors = capture.messages("root", "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Error reading local resources: parse error", 0), 0u) << errors[0];

  // With the local file gone only the remote one is read, and a "jdk" that is an array fails there
  // with the remote prefix.
  fs::remove(local_resources_path());
  write_remote(R"({"jdk": []})");
  capture.clear();
  EXPECT_ANY_THROW(get_jdk_info_from_resources("a"));
  EXPECT_EQ(capture.messages("root", "ERROR").at(0).rfind("Error reading remote resources: ", 0),
            0u);
}

// Replacing "a" keeps its first place and new "c" is appended, so registry members keep their
// insertion order.
TEST_F(WorkingDirectoryTest, RegisteringReplacesInPlaceAndAppendsNewIds) {
  write_local(R"({"jdk": {"a": {"v": 1}, "b": {"v": 2}}, "jmeter": {}})");
  log::Capture capture;
  add_jdk_to_local_resources("a", Json{{"v", 3}});
  add_jdk_to_local_resources("c", Json{{"v", 4}});
  const Json registry = read_json_file(local_resources_path());
  std::vector<std::string> keys;
  for (const auto& [key, value] : registry["jdk"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(registry["jdk"]["a"]["v"], 3);
  EXPECT_TRUE(capture.contains("root", "INFO", "Added JDK c to local resources"));
}

// A registry without "jdk" throws Error and its bytes stay exactly as written.
TEST_F(WorkingDirectoryTest, RegisteringWithoutJdkMemberWritesNothing) {
  write_local(R"({"jmeter": {}})");
  EXPECT_THROW(add_jdk_to_local_resources("a", Json::object()), Error);
  EXPECT_EQ(testing::read_file(local_resources_path()), R"({"jmeter": {}})");
  write_local("[broken");
  EXPECT_THROW(add_jdk_to_local_resources("a", Json::object()), JsonParseError);
}

TEST_F(WorkingDirectoryTest, RelativePathRule) {
  // The folders are created so the path exists on disk when it is resolved.
  fs::create_directories(wd_ / "resources" / "jdk" / "x");
  EXPECT_EQ(normalize_path_to_relative_string(wd_ / "resources" / "jdk" / "x" / ".." / "x"),
            "resources/jdk/x");
  EXPECT_EQ(normalize_path_to_relative_string(wd_), ".");
  // A path outside the working directory is returned absolute, as given.
  EXPECT_EQ(normalize_path_to_relative_string(tmp_ / "outside"), (tmp_ / "outside").string());
  // A link into the working directory resolves to the inside path.
  fs::create_directory_symlink(wd_ / "resources", tmp_ / "link");
  EXPECT_EQ(normalize_path_to_relative_string(tmp_ / "link" / "jdk"), "resources/jdk");

  // A relative text resolves against the working directory; an absolute one is folded, "a/../b"
  // becoming "b" though "a" does not exist.
  EXPECT_EQ(resolve_path_from_working_directory("resources/jdk/x"), wd_ / "resources/jdk/x");
  EXPECT_EQ(resolve_path_from_working_directory((tmp_ / "a" / ".." / "b").string()), tmp_ / "b");
}

TEST(PlainNames, OnlySingleNamesPass) {
  // "..." passes: only "." and ".." are special among dot names.
  for (const char* name : {"temurin-jdk17-linux-x64", "a.b", "..."}) EXPECT_TRUE(is_plain_name(name));
  for (const char* name : {"", ".", "..", "../x", "a/b", "a\\b", "/abs"}) {
    EXPECT_FALSE(is_plain_name(name)) << name;
  }
  // A NUL ends the name for the operating system: these would name "." and "..".
  for (const std::string& name : {std::string(".\0x", 3), std::string("..\0", 3)}) {
    EXPECT_FALSE(is_plain_name(name)) << name.size();
  }
}

// The top-level file comes first although folder "a" sorts before it, and a folder named "java"
// never matches.
TEST(FileSearch, FilesOfAFolderComeBeforeItsSubfolders) {
  TempDir tmp;
  write_file(tmp / "a" / "java", "deep");
  write_file(tmp / "java", "top");
  fs::create_directories(tmp / "b" / "java");  // a folder never matches
  write_file(tmp / "b" / "java" / "x", "");
  EXPECT_EQ(find_file_in_directory(tmp.path(), {"java"}), tmp / "java");
  const auto all = find_all_files_in_directory(tmp.path(), {"java", "java.exe"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], tmp / "java");
  EXPECT_EQ(all[1], tmp / "a" / "java");
}

// A names list wins over a predicate that accepts everything; matching is case-sensitive and the
// link to "real" is not entered, so one result remains.
TEST(FileSearch, NamesWinOverPredicateAndLinksAreNotEntered) {
  TempDir tmp;
  write_file(tmp / "real" / "Java", "");
  write_file(tmp / "real" / "java", "");
  fs::create_directory_symlink(tmp / "real", tmp / "link");
  FileMatch both{std::vector<std::string>{"java"}, [](const fs::path&, const std::string&) {
                   return true;
                 }};
  const auto all = find_all_files_in_directory(tmp.path(), both);
  ASSERT_EQ(all.size(), 1u);  // case-sensitive, and nothing through the link
  EXPECT_EQ(all[0], tmp / "real" / "java");
  // A missing folder gives nullopt rather than throwing.
  EXPECT_EQ(find_file_in_directory(tmp / "missing", {"java"}), std::nullopt);
  try {
    // A FileMatch with neither names nor predicate throws InvalidValueError.
    find_file_in_directory(tmp.path(), FileMatch{});
    ADD_FAILURE();
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(e.message(), "Either file_names or predicate must be provided");
  }
  // With no names, the predicate alone decides, getting each file's folder and name.
  const auto by_predicate = find_all_files_in_directory(
      tmp.path(), FileMatch{std::nullopt, [](const fs::path& folder, const std::string& name) {
                              return folder.filename() == "real" && name == "Java";
                            }});
  EXPECT_EQ(by_predicate, std::vector<fs::path>{tmp / "real" / "Java"});
}

}  // namespace
}  // namespace vornelle
