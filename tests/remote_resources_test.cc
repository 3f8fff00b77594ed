/*
 * Tests the remote catalog. remote_resources_url is built from the settings. GET /initialize
 * creates the working tree, seeds an empty local registry and caches the catalog, trying the fetch
 * up to three times. GET /remote/resources fetches afresh and rewrites the cache, or falls back to
 * the cache when the fetch fails. An HttpsServer serves fixed answers and counts requests, Backend
 * points at its base URL or at an address where nothing listens, and RecordedWaits captures retry
 * delays instead of sleeping. root_records reduces captured logs to ordered "LEVEL message" lines
 * for exact comparison.
 */
#include "utils/remote_resources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/timestamp.h"
#include "support/backend.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "utils/platform.h"

namespace vornelle {
namespace {

using testing::Backend;
using testing::HttpsServer;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Appended to the catalog base URL; both the server routes and the expected log lines use it.
constexpr const char* kCatalogPath = "/resources/remote_resources.json";
// Nothing listens here, so every fetch ends in a connection error.
constexpr const char* kUnreachable = "https://127.0.0.1:9";

// Two JDKs and one JMeter bundle give the counts in the caching log line. The extra member checks
// that the cache keeps the whole document, not just jdk and jmeter.
Json catalog() {
  return Json::parse(R"({
    "jdk": {
      "temurin-jdk17-linux-x64": {"url": "https://example.test/jdk17.tar.gz", "version": "17.0.9",
                                  "build-number": 9, "provider": "temurin"},
      "temurin-jdk21-windows-x64": {"url": "https://example.test/jdk21.zip", "version": "21.0.1",
                                    "build-number": "12", "provider": "temurin"}
    },
    "jmeter": {"apache-jmeter-5.6.3": {"url": "https://example.test/jmeter.zip",
                                       "version": "5.6.3", "build-number": 1}},
    "published": "2024-05-01, members beyond jdk and jmeter stay"
  })");
}

// A smaller, different catalog, used as an existing cache so the tests can tell a fresh fetch from
// a fallback.
Json older_catalog() {
  return Json::parse(
      R"({"jdk": {"temurin-jdk17-linux-x64": {"url": "https://example.test/old.tar.gz",
                                                             "build-number": 7}}, "jmeter": {}})");
}

fs::path cache_file(const Backend& backend) {
  return backend.working_directory() / "resources" / "remote_resources.json";
}

// Root records as "LEVEL message", in order. The build-change cleanup's
// trigger, which a refresh over a non-empty cache starts, also writes to the
// root channel; without a local registry its one record says it skipped.
std::vector<std::string> root_records(const log::Capture& capture) {
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.channel != "root") continue;
    // Dropping the cleanup's skip record keeps the expected lists the same whether or not a
    // refresh starts it.
    if (record.message == "local_resources.json not found, skipping cleanup") continue;
    lines.push_back(record.level + " " + record.message);
  }
  return lines;
}

// Records the waits between fetch attempts instead of sleeping.
class RecordedWaits {
 public:
  // scoped_ is declared last, so it installs the sleeper after mutex_ and waits_ exist and removes
  // it before they are destroyed.
  RecordedWaits()
      : scoped_([this](std::chrono::seconds wait) {
          // The lock lets the sleeper be called from whichever thread runs the fetch while the
          // test reads waits().
          std::lock_guard<std::mutex> lock(mutex_);
          waits_.push_back(static_cast<int>(wait.count()));
        }) {}
  std::vector<int> waits() const {
    // Returns a copy taken under the lock, so callers never see a vector that is still being
    // appended to.
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> waits_;
  ScopedRetrySleeper scoped_;
};

TEST(RemoteResourcesUrl, FollowsTheCatalogBaseUrl) {
  testing::TempDir home;
  // The URL is the configured base followed by the fixed catalog path.
  ScopedSettings scoped({home.path() / ".vornelle-environment-manager", "https://catalog.test"});
  EXPECT_EQ(remote_resources_url(), "https://catalog.test/resources/remote_resources.json");
}

TEST(Initialize, FirstRunCreatesTheTreeAndCachesTheCatalog) {
  HttpsServer server;
  server.serve_json(kCatalogPath, catalog());
  Backend backend(server.base_url());
  log::Capture capture;

  const auto reply = backend.get("/initialize");

  ASSERT_EQ(reply.status, 200) << reply.text;
  const fs::path wd = backend.working_directory();
  // A successful initialization answers exactly four members.
  EXPECT_EQ(reply.body.size(), 4u);
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["message"], "Successfully initialized");
  EXPECT_EQ(reply.body["working_directory"], wd.string());
  EXPECT_TRUE(is_timestamp(reply.body["timestamp"].get<std::string>())) << reply.text;
  for (const char* folder : {"resources/jdk", "resources/jmeter", "environments"}) {
    EXPECT_TRUE(fs::is_directory(wd / folder)) << folder;
  }
  // The cache holds the catalog, formatted by dump_json_general, byte for byte.
  EXPECT_EQ(read_file(cache_file(backend)), dump_json_general(catalog()));
  // Initialization seeds the local registry with empty jdk and jmeter objects.
  EXPECT_EQ(read_json_file(wd / "resources" / "local_resources.json"),
            Json::parse(R"({"jdk": {}, "jmeter": {}})"));
  EXPECT_EQ(root_records(capture),
            (std::vector<std::string>{
                "INFO Attempting to fetch remote resources (attempt 1/3)",
                "INFO Fetching remote resources from " + server.url(kCatalogPath),
                "INFO Remote resources cached locally with 2 JDKs and 1 JMeter bundles",
                "INFO folder initialized: " + wd.string(),
            }));
}

TEST(Initialize, ACacheHoldingAnEmptyValueSkipsTheFetch) {
  HttpsServer server;
  server.serve_json(kCatalogPath, catalog());
  Backend backend(server.base_url());
  // A cache holding "{}" counts as present, so it is kept as it is and the catalog is never
  // requested.
  write_file(cache_file(backend), "{}");
  log::Capture capture;

  const auto reply = backend.get("/initialize");

  EXPECT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(server.requests(kCatalogPath), 0);
  EXPECT_EQ(read_file(cache_file(backend)), "{}");
  EXPECT_TRUE(capture.contains("root", "INFO",
                               "Remote resources file already exists locally, skipping fetch"));
}

TEST(Initialize, AFilledOrCorruptedCacheIsFetchedAgain) {
  const std::string corrupted = R"({"jdk": {)";
  std::string parse_error;
  // The parser's own wording for this input is captured so that the expected warnings do not have
  // to spell it out.
  try {
    parse_json(corrupted);
  } catch (const JsonParseError& e) {
    parse_error = e.message();
  }
  const struct {
    const char* name;
    std::string cache;
    std::vector<std::string> warnings;
  } cases[] = {
      {"filled", dump_json_general(older_catalog()), {}},
      {"corrupted",
       corrupted,
       {"Could not load old remote resources snapshot: " + parse_error,
        "Existing remote_resources.json appears corrupted, will re-fetch: " + parse_error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.serve_json(kCatalogPath, catalog());
    Backend backend(server.base_url());
    write_file(cache_file(backend), c.cache);
    log::Capture capture;

    const auto reply = backend.get("/initialize");

    EXPECT_EQ(reply.status, 200) << reply.text;
    // Both cases fetch exactly once.
    EXPECT_EQ(server.requests(kCatalogPath), 1);
    EXPECT_EQ(read_file(cache_file(backend)), dump_json_general(catalog()));
    EXPECT_EQ(capture.messages("root", "WARNING"), c.warnings);
  }
}

TEST(Initialize, GivesUpAfterThreeAttemptsWaitingTwoThenFourSeconds) {
  const struct {
    const char* name;
    bool serve_null;  // else nothing listens
    std::optional<std::string> cache;
  } cases[] = {
      {"unreachable, no cache", false, std::nullopt},
      {"unreachable, filled cache", false, dump_json_general(older_catalog())},
      {"null body, no cache", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    // The server always answers null, but it is used only when serve_null points the backend at
    // it.
    server.serve_json_text(kCatalogPath, "null");
    Backend backend(c.serve_null ? server.base_url() : kUnreachable);
    if (c.cache) write_file(cache_file(backend), *c.cache);
    RecordedWaits waits;
    log::Capture capture;

    const auto reply = backend.get("/initialize");

    EXPECT_EQ(reply.status, 500);
    const std::string failure =
        "Initialization failed: Unable to fetch remote resources after all retry attempts";
    EXPECT_EQ(reply.body.size(), 3u);
    EXPECT_EQ(reply.body["status"], "error");
    EXPECT_EQ(reply.body["message"], failure);
    EXPECT_TRUE(is_timestamp(reply.body["timestamp"].get<std::string>())) << reply.text;
    // Waits are 1 << attempt seconds after attempts 1 and 2, giving 2 and 4; no wait follows the
    // third attempt.
    EXPECT_EQ(waits.waits(), (std::vector<int>{2, 4}));
    const std::string url =
        (c.serve_null ? server.base_url() : std::string(kUnreachable)) + kCatalogPath;
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      expected.push_back("INFO Attempting to fetch remote resources (attempt " +
                         std::to_string(attempt) + "/3)");
      expected.push_back("INFO Fetching remote resources from " + url);
      // Only an unreachable server logs a connection error. A null body fails the attempt without
      // an error record of its own.
      if (!c.serve_null)
        expected.push_back("ERROR Connection error while fetching remote resources");
      if (attempt < 3) {
        expected.push_back("WARNING Fetch failed, retrying in " + std::to_string(1 << attempt) +
                           " seconds...");
      }
    }
    expected.push_back("ERROR Unable to fetch remote resources after all retry attempts");
    expected.push_back("ERROR " + failure);
    EXPECT_EQ(root_records(capture), expected);
    // The null-serving server sees all three attempts. In the unreachable cases this server is
    // never contacted.
    EXPECT_EQ(server.requests(kCatalogPath), c.serve_null ? 3 : 0);
    // A failed initialization leaves an existing cache unchanged and creates none.
    if (c.cache) {
      EXPECT_EQ(read_file(cache_file(backend)), *c.cache);
    } else {
      EXPECT_FALSE(fs::exists(cache_file(backend)));
    }
  }
}

TEST(Initialize, AnUnreadableCacheFailsTheInitialization) {
  HttpsServer server;
  server.serve_json(kCatalogPath, catalog());
  Backend backend(server.base_url());
  // A folder under the cache's name cannot be read as a file.
  fs::create_directories(cache_file(backend));
  log::Capture capture;

  const auto reply = backend.get("/initialize");

  // The read failure is reported in errno-style text naming the cache path.
  const std::string read_error =
      "[Errno 21] Is a directory: '" + cache_file(backend).string() + "'";
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["message"], "Initialization failed: " + read_error);
  // The unreadable cache stops initialization before any fetch is made.
  EXPECT_EQ(server.requests(kCatalogPath), 0);
  EXPECT_EQ(
      capture.messages("root", "WARNING"),
      std::vector<std::string>{"Could not load old remote resources snapshot: " + read_error});
  EXPECT_TRUE(
      capture.contains("root", "ERROR", "Error reading remote_resources.json: " + read_error));
}

TEST(RemoteListing, FetchesAfreshOrFallsBackToTheCache) {
  const std::string cached = dump_json_general(older_catalog());
  std::string parse_error;
  try {
    parse_json("<html>");
  } catch (const JsonParseError& e) {
    parse_error = e.message();
  }
  enum Answer { kCatalog, kUnavailable, kNull, kNotJson, kNothingListens };
  // A fetch that fails or answers null falls back to a readable cache and still answers 200, with
  // a warning. With no cache it answers 500, "No remote resources available or cached". A
  // corrupted cache passes the fallback step, then fails with its parse error as the 500 message
  // and is left on disk unchanged.
  const struct {
    const char* name;
    Answer answer;
    std::optional<std::string> cache;
    int status;
    Json body;                         // before filtering for 200; the whole body otherwise
    std::string cache_after;           // "" when there is no cache file afterwards
    std::vector<std::string> records;  // without the "Fetching ..." record
  } cases[] = {
      {"fresh catalog, no cache",
       kCatalog,
       std::nullopt,
       200,
       catalog(),
       dump_json_general(catalog()),
       {"INFO Remote resources fetched from remote source and cached"}},
      {"fresh catalog over a cache",
       kCatalog,
       cached,
       200,
       catalog(),
       dump_json_general(catalog()),
       {"INFO Remote resources fetched from remote source and cached"}},
      {"503 with a cache",
       kUnavailable,
       cached,
       200,
       older_catalog(),
       cached,
       {"ERROR Failed to fetch remote resources: HTTP 503",
        "WARNING Using cached remote resources (cloud fetch failed)"}},
      {"unreachable with a cache",
       kNothingListens,
       cached,
       200,
       older_catalog(),
       cached,
       {"ERROR Connection error while fetching remote resources",
        "WARNING Using cached remote resources (cloud fetch failed)"}},
      {"null body with a cache",
       kNull,
       cached,
       200,
       older_catalog(),
       cached,
       {"WARNING Using cached remote resources (cloud fetch failed)"}},
      {"503 without a cache",
       kUnavailable,
       std::nullopt,
       500,
       Json{{"error", "Failed to fetch remote resources"},
            {"message", "No remote resources available or cached"}},
       "",
       {"ERROR Failed to fetch remote resources: HTTP 503",
        "ERROR Error getting remote resources: No remote resources available or cached"}},
      {"not JSON without a cache",
       kNotJson,
       std::nullopt,
       500,
       Json{{"error", "Failed to fetch remote resources"},
            {"message", "No remote resources available or cached"}},
       "",
       {"ERROR Error fetching remote resources: " + parse_error,
        "ERROR Error getting remote resources: No remote resources available or cached"}},
      {"corrupted cache, fetch failing",
       kUnavailable,
       "<html>",
       500,
       Json{{"error", "Failed to fetch remote resources"}, {"message", parse_error}},
       "<html>",
       {"WARNING Could not load old remote resources snapshot: " + parse_error,
        "ERROR Failed to fetch remote resources: HTTP 503",
        "WARNING Using cached remote resources (cloud fetch failed)",
        "ERROR Error getting remote resources: " + parse_error}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    switch (c.answer) {
      case kCatalog:
        server.serve_json(kCatalogPath, catalog());
        break;
      case kUnavailable:
        server.serve_status(kCatalogPath, 503);
        break;
      case kNull:
        server.serve_json_text(kCatalogPath, "null");
        break;
      case kNotJson:
        server.serve_json_text(kCatalogPath, "<html>");
        break;
      case kNothingListens:
        break;
    }
    // Only the unreachable case bypasses the server, which then serves nothing.
    const std::string base = c.answer == kNothingListens ? kUnreachable : server.base_url();
    Backend backend(base);
    if (c.cache) write_file(cache_file(backend), *c.cache);
    log::Capture capture;

    const auto reply = backend.get("/remote/resources");

    EXPECT_EQ(reply.status, c.status) << reply.text;
    // Expected 200 bodies are filtered here using the real platform probes, as the handler's are,
    // so the comparison holds on any build machine.
    EXPECT_EQ(reply.body, c.status == 200 ? filter_jdk_resources_by_system(c.body) : c.body);
    if (c.cache_after.empty()) {
      EXPECT_FALSE(fs::exists(cache_file(backend)));
    } else {
      EXPECT_EQ(read_file(cache_file(backend)), c.cache_after);
    }
    auto records = root_records(capture);
    // The fetching record's position varies between cases, so it is found, removed, and the rest
    // compared in order.
    const std::string fetching = "INFO Fetching remote resources from " + base + kCatalogPath;
    ASSERT_FALSE(records.empty());
    const auto at = std::find(records.begin(), records.end(), fetching);
    ASSERT_NE(at, records.end());
    records.erase(at);
    EXPECT_EQ(records, c.records);
  }
}

TEST(RemoteListing, AnUnwritableCacheAnswersTheWriteError) {
  HttpsServer server;
  server.serve_json(kCatalogPath, catalog());
  Backend backend(server.base_url());
  // A non-empty folder sits where the cache file should be, so the fetch succeeds but writing the
  // cache fails.
  fs::create_directories(cache_file(backend) / "occupied");

  const auto reply = backend.get("/remote/resources");

  // The write error becomes the 500 message, and the occupied folder is left in place.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"], "Failed to fetch remote resources");
  EXPECT_TRUE(reply.body["message"].get<std::string>().starts_with("[Errno 21] Is a directory"))
      << reply.text;
  EXPECT_TRUE(fs::is_directory(cache_file(backend) / "occupied"));
}

}  // namespace
}  // namespace vornelle
