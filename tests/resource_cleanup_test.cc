/*
 * Tests the cleanup run that compares an old and a new catalog of JDK and JMeter builds.
 * ResourceChangeDetector reports one change for each id whose build number differs as a JSON
 * value. perform_cleanup_and_update then deletes that id's cached archives under resources/<kind>,
 * removes the id from local_resources.json and logs a result for each id on several channels.
 * CleanupTest gives each test a temporary working directory through ScopedSettings and captures
 * every log record, so the tests check files on disk, the registry text and the exact log messages
 * in order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/logging.h"
#include "core/settings.h"
#include "resource_cleanup/detector.h"
#include "resource_cleanup/file_operations.h"
#include "resource_cleanup/service.h"
#include "support/temp_dir.h"

namespace vornelle::resource_cleanup {
namespace {

namespace fs = std::filesystem;
using vornelle::testing::read_file;
using vornelle::testing::TempDir;
using vornelle::testing::write_file;

// A catalog with one JDK or one JMeter entry carrying the given build number.
Json jdk_catalog(const std::string& id, const Json& build) {
  Json catalog = Json::parse(R"({"jdk": {}, "jmeter": {}})");
  // The build value is stored exactly as given, so a caller can pass a string or a number and
  // leave it to the detector's JSON comparison whether "100" and 101 differ.
  catalog["jdk"][id] = Json{{"version", "17"}, {"build-number", build}};
  return catalog;
}

// An entry with the given "build-number", or without one when absent.
Json entry_with(const std::optional<Json>& build) {
  // Leaving the key out, rather than storing null, is the "absent" case, which the table below
  // keeps apart from an explicit null.
  Json entry = Json{{"version", "17"}};
  if (build) entry["build-number"] = *build;
  return entry;
}

TEST(ResourceChangeDetector, ComparesBuildNumbersAsJsonValues) {
  const std::optional<Json> absent;
  // A change is reported only when both build numbers are present and truthy and are unequal as
  // JSON values. "100" against 100 differs by type, while 100 against 100.0 is equal. An absent
  // key, null, "" or 0 on either side suppresses the change.
  const struct {
    std::optional<Json> old_build;
    std::optional<Json> new_build;
    bool changed;
  } cases[] = {
      {"100", "101", true},   {"100", 100, true},    {100, 101, true},      {"a", "b", true},
      {100, 100, false},      {"100", "100", false}, {100, 100.0, false},   {absent, "101", false},
      {"100", absent, false}, {nullptr, 101, false}, {101, nullptr, false}, {"", "101", false},
      {"100", "", false},     {0, 1, false},         {1, 0, false},
  };
  ResourceChangeDetector detector;
  for (const auto& c : cases) {
    // Each row is labelled with its dumped JSON values, or "absent" for a missing key, so a
    // failure names its row.
    SCOPED_TRACE((c.old_build ? c.old_build->dump() : "absent") + " -> " +
                 (c.new_build ? c.new_build->dump() : "absent"));
    Json old_catalog = Json::parse(R"({"jdk": {}})");
    Json new_catalog = Json::parse(R"({"jdk": {}})");
    old_catalog["jdk"]["temurin-jdk17-linux-x64"] = entry_with(c.old_build);
    new_catalog["jdk"]["temurin-jdk17-linux-x64"] = entry_with(c.new_build);
    // Each row builds fresh catalogs holding the same single id, so at most one change can come
    // back.
    const auto changes = detector.detect_changes(old_catalog, new_catalog);
    ASSERT_EQ(changes.size(), c.changed ? 1u : 0u);
    if (c.changed) {
      // The change keeps the original JSON values, so a string build stays a string and a number
      // stays a number.
      EXPECT_EQ(changes[0].old_build, *c.old_build);
      EXPECT_EQ(changes[0].new_build, *c.new_build);
    }
  }
}

TEST(ResourceChangeDetector, ReportsJdkThenJmeterChangesInNewCatalogOrder) {
  // "gone" is only in the old catalog, "fresh" is only in the new one, and "blank" has no old
  // build number. None of them yields a change, which leaves a, b and m.
  const Json old_catalog = Json::parse(R"({
    "jdk": {"b": {"build-number": 1}, "a": {"build-number": "1"}, "gone": {"build-number": 1},
            "blank": {}},
    "jmeter": {"m": {"build-number": "5"}}
  })");
  // The new catalog lists jmeter before jdk, yet the JDK changes come first in the result.
  const Json new_catalog = Json::parse(R"({
    "jmeter": {"m": {"build-number": 6}},
    "jdk": {"a": {"build-number": "2"}, "fresh": {"build-number": 9}, "b": {"build-number": 2},
            "blank": {"build-number": 3}}
  })");
  log::Capture capture;
  const auto changes = ResourceChangeDetector().detect_changes(old_catalog, new_catalog);
  std::vector<std::string> texts;
  // to_string joins the id and the two builds with a Unicode arrow, while the detector's log lines
  // use an ASCII arrow and name the kind.
  for (const auto& change : changes) texts.push_back(change.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"a: 1 \u2192 2", "b: 1 \u2192 2", "m: 5 \u2192 6"}));
  EXPECT_EQ(capture.messages("resource_cleanup.detector", "INFO"),
            (std::vector<std::string>{"JDK build change detected: a 1 -> 2",
                                      "JDK build change detected: b 1 -> 2",
                                      "JMeter build change detected: m 5 -> 6"}));
}

// A working directory with a registry, cached archives and the trigger's view
// of it.
class CleanupTest : public ::testing::Test {
 protected:
  // Cached archives and the registry all live under <working dir>/resources. The paths given to
  // touch and exists are relative to that folder.
  fs::path resources() const { return wd_ / "resources"; }
  fs::path registry_path() const { return resources() / "local_resources.json"; }
  // The registry is parsed again on each call, so a test sees what the cleanup wrote to disk.
  Json registry() const { return Json::parse(read_file(registry_path())); }
  void write_registry(const Json& document) { write_file(registry_path(), document.dump(2)); }
  void touch(const std::string& relative) { write_file(resources() / relative, "archive"); }
  bool exists(const std::string& relative) const { return fs::exists(resources() / relative); }

  // Members are initialised in declaration order, so home_ exists before wd_ and the settings
  // built from its path.
  TempDir home_;
  fs::path wd_ = home_.path() / ".vornelle-environment-manager";
  ScopedSettings settings_{{wd_, "https://127.0.0.1:9"}};
  log::Capture capture_;
};

TEST_F(CleanupTest, JdkChangeDeletesEveryCachedArchiveButKeepsTheSharedFolder) {
  const std::string id = "temurin-jdk17-linux-x64";
  // The id's registry entry names an extracted_dir. That extracted tree is kept, and only the
  // archives beside it are removed.
  write_registry(Json::parse(R"({"jdk": {
      "temurin-jdk17-linux-x64": {"build-number": "100", "extracted_dir": "jdk-17.0.9+9"},
      "other-jdk": {"build-number": 1}}, "jmeter": {}})"));
  touch("jdk/" + id + ".zip");
  touch("jdk/" + id + ".tar.gz");
  // The extracted folder under jdk/<id>/ survives, because only archive files named after the id
  // are removed.
  touch("jdk/" + id + "/jdk-17.0.9+9/bin/java");
  touch("jdk/other-jdk.zip");

  // The old build is the string "100" and the new build is the number 101. They differ as JSON
  // values and trigger exactly one change.
  perform_cleanup_and_update(jdk_catalog(id, "100"), jdk_catalog(id, 101));

  EXPECT_FALSE(exists("jdk/" + id + ".zip"));
  EXPECT_FALSE(exists("jdk/" + id + ".tar.gz"));
  EXPECT_TRUE(exists("jdk/" + id + "/jdk-17.0.9+9/bin/java"));
  EXPECT_TRUE(exists("jdk/other-jdk.zip"));
  // The id's whole entry is dropped, the other JDK entry stays, and the file is rewritten with
  // two-space indentation.
  EXPECT_EQ(read_file(registry_path()), R"({
  "jdk": {
    "other-jdk": {
      "build-number": 1
    }
  },
  "jmeter": {}
})");
  // The root channel gets the run summary first and then one [SUCCESS] line for each id, which
  // joins that id's deletion outcomes with "; ".
  EXPECT_EQ(capture_.messages("root", "INFO"),
            (std::vector<std::string>{
                "Checking for resource version changes...",
                "Cleanup completed: 1 resources processed",
                "[SUCCESS] " + id + ": Deleted file " + id + ".zip; Deleted file " + id + ".tar.gz",
            }));
  EXPECT_EQ(capture_.messages("resource_cleanup.service", "INFO"),
            (std::vector<std::string>{"Detected 1 resource changes",
                                      "Cleaning up JDK resource: " + id + ": 100 \u2192 101"}));
  EXPECT_EQ(capture_.messages("resource_cleanup.file_operations", "INFO"),
            (std::vector<std::string>{
                "Deleted file: " + (resources() / "jdk" / (id + ".zip")).string(),
                "Deleted file: " + (resources() / "jdk" / (id + ".tar.gz")).string()}));
  EXPECT_EQ(capture_.messages("resource_cleanup.updater", "INFO"),
            (std::vector<std::string>{"Removed JDK " + id + " from local_resources (files deleted)",
                                      "Removed 1 outdated entries from local_resources.json"}));
}

// JMeter cleanup looks only for <id>.zip in the jmeter folder. A .tar.gz there and a .zip of the
// same name in the jdk folder both survive. The id still counts as a success with no cache files,
// and its registry entry is removed.
TEST_F(CleanupTest, JmeterCountsOnlyItsZip) {
  const std::string id = "apache-jmeter-5.6.3";
  write_registry(Json::parse(R"({"jdk": {}, "jmeter": {"apache-jmeter-5.6.3": {}}})"));
  touch("jmeter/" + id + ".tar.gz");
  touch("jdk/" + id + ".zip");  // a JDK-folder file of the same name is not a JMeter cache
  const Json old_catalog =
      Json::parse(R"({"jmeter": {"apache-jmeter-5.6.3": {"build-number": 1}}})");
  const Json new_catalog =
      Json::parse(R"({"jmeter": {"apache-jmeter-5.6.3": {"build-number": 2}}})");

  perform_cleanup_and_update(old_catalog, new_catalog);

  EXPECT_TRUE(exists("jmeter/" + id + ".tar.gz"));
  EXPECT_TRUE(exists("jdk/" + id + ".zip"));
  EXPECT_EQ(registry(), Json::parse(R"({"jdk": {}, "jmeter": {}})"));
  EXPECT_TRUE(capture_.contains("root", "INFO", "[SUCCESS] " + id + ": No cache files for " + id));
  EXPECT_TRUE(
      capture_.contains("resource_cleanup.strategies", "INFO", "No cache files found for " + id));

  // Swapping the catalogs (build 2 back to 1) is also a change, so this second run finds and
  // deletes the zip that now exists. clear() ensures the checks below see only this run.
  touch("jmeter/" + id + ".zip");
  capture_.clear();
  perform_cleanup_and_update(new_catalog, old_catalog);
  EXPECT_FALSE(exists("jmeter/" + id + ".zip"));
  EXPECT_TRUE(
      capture_.contains("root", "INFO", "[SUCCESS] " + id + ": Deleted file " + id + ".zip"));
}

// With no registry file, the run logs one line and stops before detecting changes. It deletes
// nothing and creates no registry.
TEST_F(CleanupTest, WithoutRegistryOnlyTheSkipIsRecorded) {
  touch("jdk/temurin-jdk17-linux-x64.zip");
  perform_cleanup_and_update(jdk_catalog("temurin-jdk17-linux-x64", 1),
                             jdk_catalog("temurin-jdk17-linux-x64", 2));
  EXPECT_TRUE(exists("jdk/temurin-jdk17-linux-x64.zip"));
  EXPECT_FALSE(fs::exists(registry_path()));
  const auto records = capture_.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].channel, "root");
  EXPECT_EQ(records[0].level, "INFO");
  EXPECT_EQ(records[0].message, "local_resources.json not found, skipping cleanup");
}

TEST_F(CleanupTest, CountsEveryChangeEvenWithoutARegistryEntry) {
  // "unlisted" has no registry entry, yet it still counts toward the two processed changes and the
  // "Removed 2" figure, although only one entry existed to remove.
  write_registry(Json::parse(R"({"jdk": {"listed": {}, "kept": {}}, "jmeter": {"listed": {}}})"));
  const Json old_catalog = Json::parse(R"({"jdk": {"listed": {"build-number": 1},
      "unlisted": {"build-number": 1}}})");
  const Json new_catalog = Json::parse(R"({"jdk": {"listed": {"build-number": 2},
      "unlisted": {"build-number": 2}}})");
  perform_cleanup_and_update(old_catalog, new_catalog);

  // Only the JDK entry goes: the id is a JDK in the new catalog.
  EXPECT_EQ(registry().dump(), R"({"jdk":{"kept":{}},"jmeter":{"listed":{}}})");
  EXPECT_EQ(capture_.messages("resource_cleanup.updater", "INFO"),
            (std::vector<std::string>{"Removed JDK listed from local_resources (files deleted)",
                                      "Removed 2 outdated entries from local_resources.json"}));
  EXPECT_TRUE(capture_.contains("root", "INFO", "Cleanup completed: 2 resources processed"));
  EXPECT_TRUE(capture_.contains("root", "INFO", "[SUCCESS] unlisted: No cache files for unlisted"));
}

TEST_F(CleanupTest, NoChangeLeavesTheRegistryUnread) {
  // A corrupt registry shows it: reading it would log an error.
  write_file(registry_path(), "not json");
  touch("jdk/a.zip");
  // Build 1 appears on both sides, so there is no change. The run ends after detection and touches
  // neither the archive nor the registry.
  perform_cleanup_and_update(jdk_catalog("a", 1), jdk_catalog("a", 1));
  EXPECT_EQ(read_file(registry_path()), "not json");
  EXPECT_TRUE(exists("jdk/a.zip"));
  EXPECT_EQ(capture_.messages("root", "INFO"),
            (std::vector<std::string>{"Checking for resource version changes...",
                                      "No resource version changes detected"}));
  EXPECT_EQ(capture_.messages("resource_cleanup.service", "INFO"),
            std::vector<std::string>{"No resource version changes detected"});
  EXPECT_TRUE(capture_.messages("resource_cleanup.updater", "ERROR").empty());
}

TEST_F(CleanupTest, CorruptRegistryStillDeletesArchivesAndReportsTheFailure) {
  // The registry holds truncated JSON. Deletion still happens, the updater logs one error and
  // leaves the file as it was, and the service adds a warning.
  write_file(registry_path(), "{\"jdk\": ");
  touch("jdk/a.zip");
  perform_cleanup_and_update(jdk_catalog("a", 1), jdk_catalog("a", 2));
  EXPECT_FALSE(exists("jdk/a.zip"));
  EXPECT_EQ(read_file(registry_path()), "{\"jdk\": ");
  const auto errors = capture_.messages("resource_cleanup.updater", "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // rfind at position 0 checks only the prefix, because the rest of the message is the parser's
  // own text.
  EXPECT_EQ(errors[0].rfind("Failed to update local_resources.json: ", 0), 0u) << errors[0];
  EXPECT_EQ(capture_.messages("resource_cleanup.service", "WARNING"),
            std::vector<std::string>{"Failed to update local_resources.json"});
  EXPECT_TRUE(capture_.contains("root", "INFO", "[SUCCESS] a: Deleted file a.zip"));
}

TEST_F(CleanupTest, MalformedSnapshotIsLoggedAndSwallowed) {
  write_registry(Json::parse(R"({"jdk": {}, "jmeter": {}})"));
  // The old entry is a string rather than an object, so detection throws. The run catches the
  // exception and logs its text as a single root ERROR instead of letting it propagate.
  perform_cleanup_and_update(Json::parse(R"({"jdk": {"a": "not an entry"}})"), jdk_catalog("a", 2));
  EXPECT_EQ(capture_.messages("root", "ERROR"),
            std::vector<std::string>{
                "Cleanup routine failed: entry a of the old catalog is not a JSON object"});
}

TEST_F(CleanupTest, IdsThatAreNotPlainNamesHaveNoCacheFiles) {
  write_registry(Json::parse(R"({"jdk": {}, "jmeter": {}})"));
  touch("escape.zip");
  touch("jdk/escape.zip");
  // An id containing a path separator gets no cache lookup. Neither resources/escape.zip, where
  // ../escape would lead from the jdk folder, nor jdk/escape.zip is removed.
  perform_cleanup_and_update(jdk_catalog("../escape", 1), jdk_catalog("../escape", 2));
  EXPECT_TRUE(exists("escape.zip"));
  EXPECT_TRUE(exists("jdk/escape.zip"));
  EXPECT_TRUE(
      capture_.contains("root", "INFO", "[SUCCESS] ../escape: No cache files for ../escape"));
}

TEST_F(CleanupTest, RefusedDeletionFailsTheIdButNotTheRun) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes files whatever the folder's permissions";
  write_registry(Json::parse(R"({"jdk": {"locked": {}}, "jmeter": {}})"));
  touch("jdk/locked.zip");
  touch("jdk/locked.tgz");
  // The jdk folder becomes read and execute only for its owner, so unlinking files inside it
  // fails.
  fs::permissions(resources() / "jdk", fs::perms::owner_read | fs::perms::owner_exec);

  perform_cleanup_and_update(jdk_catalog("locked", 1), jdk_catalog("locked", 2));

  EXPECT_TRUE(exists("jdk/locked.zip"));
  // Each refused file is still attempted and logs a warning with its bare name. The id's [FAILED]
  // line joins both reasons, and the id's registry entry is removed all the same.
  EXPECT_EQ(capture_.messages("resource_cleanup.file_operations", "WARNING"),
            (std::vector<std::string>{"Permission denied deleting file: locked.zip",
                                      "Permission denied deleting file: locked.tgz"}));
  EXPECT_EQ(capture_.messages("root", "WARNING"),
            std::vector<std::string>{"[FAILED] locked: Permission denied deleting file: "
                                     "locked.zip; Permission denied deleting file: locked.tgz"});
  EXPECT_EQ(registry(), Json::parse(R"({"jdk": {}, "jmeter": {}})"));
}

TEST(FileSystemCleaner, ReportsEachOutcome) {
  TempDir dir;
  log::Capture capture;
  write_file(dir / "folder/inner/file", "x");
  write_file(dir / "plain", "x");
  // The link's target is never created, so the link exists but fs::exists through it reports
  // false. It is treated like a missing file.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_directory(dir / "empty");

  using Cleaner = FileSystemCleaner;
  // A missing path counts as success with an "already deleted" note. Outcome messages use only the
  // final path component, while the INFO log lines below use the full path.
  EXPECT_EQ(Cleaner::delete_file_safely(dir / "missing"),
            DeletionOutcome(true, "File not found: missing (already deleted)"));
  EXPECT_EQ(Cleaner::delete_file_safely(dir / "dangling"),
            DeletionOutcome(true, "File not found: dangling (already deleted)"));
  EXPECT_EQ(Cleaner::delete_directory_safely(dir / "missing"),
            DeletionOutcome(true, "Directory not found: missing (already deleted)"));
  EXPECT_EQ(Cleaner::delete_file_safely(dir / "plain"),
            DeletionOutcome(true, "Deleted file plain"));
  EXPECT_EQ(Cleaner::delete_directory_safely(dir / "folder"),
            DeletionOutcome(true, "Deleted directory folder"));
  EXPECT_FALSE(fs::exists(dir / "folder"));

  // Passing a directory to the file routine fails and leaves the directory in place. The outcome
  // and the ERROR log line share one text, which ends with the full path.
  const std::string refused =
      "Error deleting file empty: [Errno 21] Is a directory: '" + (dir / "empty").string() + "'";
  EXPECT_EQ(Cleaner::delete_file_safely(dir / "empty"), DeletionOutcome(false, refused));
  EXPECT_TRUE(fs::exists(dir / "empty"));
  EXPECT_EQ(capture.messages("resource_cleanup.file_operations", "ERROR"),
            std::vector<std::string>{refused});
  EXPECT_EQ(capture.messages("resource_cleanup.file_operations", "INFO"),
            (std::vector<std::string>{"Deleted file: " + (dir / "plain").string(),
                                      "Deleted directory: " + (dir / "folder").string()}));
}

TEST_F(CleanupTest, CachedFolderIsRemovedAsATree) {
  write_registry(Json::parse(R"({"jdk": {"a": {}}, "jmeter": {}})"));
  // A folder named like an archive (a.tgz) is removed as a whole tree and reported as a deleted
  // directory.
  touch("jdk/a.tgz/leftover");
  perform_cleanup_and_update(jdk_catalog("a", 1), jdk_catalog("a", 2));
  EXPECT_FALSE(exists("jdk/a.tgz"));
  EXPECT_TRUE(capture_.contains("root", "INFO", "[SUCCESS] a: Deleted directory a.tgz"));
}

}  // namespace
}  // namespace vornelle::resource_cleanup
