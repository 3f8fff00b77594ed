// The remote catalog: fetching it, caching it as resources/remote_resources.json,
// and the initialization that creates the working directory tree.
//
// Every record goes to the root channel. The cache file is replaced whole, under
// its file lock (core/locks.h), and only after the build-change cleanup has seen
// the old and the new catalog.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json_file.h"

namespace vornelle {

// Where the catalog lives below the catalog base URL.
inline constexpr const char* REMOTE_RESOURCES_URL_PATH = "/resources/remote_resources.json";
// Connect and read time-out of the catalog fetch.
inline constexpr std::chrono::seconds REMOTE_RESOURCES_TIMEOUT{30};
inline constexpr int FETCH_MAX_RETRIES = 3;
inline constexpr int FETCH_INITIAL_DELAY_SECONDS = 2;

// The catalog URL (REMOTE_RESOURCES_URL): the catalog base URL in force
// (core/settings.h) followed by REMOTE_RESOURCES_URL_PATH.
std::string remote_resources_url();

// One GET of the catalog URL. Gives the parsed document on status 200, and
// nothing when the body is JSON null. Never throws: any other status, a
// time-out, a connection failure, a refused scheme or a body that does not
// parse logs one ERROR record and gives nothing. Thread-safe.
std::optional<Json> fetch_remote_resources();

// Fetches with up to `max_retries` attempts, waiting `initial_delay` seconds
// after the first failed attempt and twice as long after each further one
// (through the retry sleeper below). Throws Error "Unable to fetch remote
// resources after all retry attempts" when every attempt failed.
Json fetch_remote_resources_with_retry(int max_retries = FETCH_MAX_RETRIES,
                                       int initial_delay = FETCH_INITIAL_DELAY_SECONDS);

// The cache file's path, after making sure resources/ exists (IoError kinds).
std::filesystem::path get_remote_resources_path();

// True when the file exists and parses as JSON. A file that does not parse
// gives false after a WARNING; one that cannot be read logs an ERROR and
// throws the IoError kind.
bool is_valid_remote_resources_file(const std::filesystem::path& path);

// Writes `document` over `path` (under its lock) and logs the INFO record with
// the numbers of JDKs and JMeter bundles. Throws the IoError kinds.
void save_remote_resources(const Json& document, const std::filesystem::path& path);

// Makes sure a catalog is cached: skips the fetch when the cache parses to an
// empty value, else fetches with retry, runs the build-change cleanup when the
// old cache was not empty, and saves. Throws what the retry, the cache test or
// the save throws; the cache is then left as it was.
void create_initial_remote_resources_json();

// Creates resources/jdk, resources/jmeter and environments, makes sure a
// catalog is cached and the empty local registry exists, and gives the
// working directory. Errors reach the caller and stop the later steps.
std::filesystem::path create_initial_folder();

// The remote listing's catalog (not yet filtered): fetched afresh (once, no
// retry) and cached, or, when the fetch fails, the cache read back after a
// WARNING. Throws Error "No remote resources available or cached" when the
// fetch failed and there is no cache file, and the read or write errors of the
// cache file.
Json refresh_remote_resources();

// Waits between fetch attempts. The default sleeps; tests install one that
// records the waits.
using RetrySleeper = std::function<void(std::chrono::seconds)>;

// Installs `sleeper` for the whole process while it lives (request threads
// included), then restores the previous one. Not for concurrent use.
class ScopedRetrySleeper {
 public:
  explicit ScopedRetrySleeper(RetrySleeper sleeper);
  ~ScopedRetrySleeper();
  ScopedRetrySleeper(const ScopedRetrySleeper&) = delete;
  ScopedRetrySleeper& operator=(const ScopedRetrySleeper&) = delete;

 private:
  RetrySleeper previous_;
};

}  // namespace vornelle
