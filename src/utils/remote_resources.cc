/*
 * Fetches the remote catalog over HTTP, retries with doubling waits, and caches it as a JSON file
 * that is replaced under its file lock. Refresh and initialization read the old cache first, then
 * hand old and new catalogs to the build-change cleanup before writing the new one. The wait
 * between retries goes through a replaceable sleeper guarded by its own mutex, so tests can record
 * waits instead of sleeping. create_initial_folder orders the startup work: directories first,
 * then the cached catalog, then the local registry.
 */
#include "utils/remote_resources.h"

#include <mutex>
#include <thread>
#include <utility>

#include "core/exceptions.h"
#include "core/locks.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/settings.h"
#include "resource_cleanup/service.h"
#include "utils/http_client.h"
#include "utils/working_directory.h"

namespace vornelle {
namespace fs = std::filesystem;
namespace {

// Guards retry_sleeper; the default really sleeps for the given seconds.
std::mutex sleeper_mutex;
RetrySleeper retry_sleeper = [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };

// The sleeper is copied under the lock and called outside it, so a long wait never blocks
// installing or restoring a sleeper, and the copy stays valid if it is restored meanwhile.
void sleep_before_retry(std::chrono::seconds wait) {
  RetrySleeper sleeper;
  {
    std::lock_guard<std::mutex> lock(sleeper_mutex);
    sleeper = retry_sleeper;
  }
  sleeper(wait);
}

// Counts members of an object or elements of an array; a missing key or a scalar value gives 0.
std::size_t member_count(const Json& document, const char* key) {
  if (!document.is_object()) return 0;
  const auto it = document.find(key);
  if (it == document.end() || !(it->is_object() || it->is_array())) return 0;
  return it->size();
}

// The error_code overload turns an inaccessible path into false instead of an exception.
bool file_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The cache as it stands before a fetch; absent when there is none or it
// cannot be read or parsed.
std::optional<Json> load_old_snapshot(const fs::path& path) {
  if (!file_exists(path)) return std::nullopt;
  try {
    return read_json_file(path);
  } catch (const JsonParseError& e) {
    log::root()->warn("Could not load old remote resources snapshot: {}", e.message());
  } catch (const IoError& e) {
    log::root()->warn("Could not load old remote resources snapshot: {}", e.message());
  }
  return std::nullopt;
}

// An absent snapshot and an empty value both count as empty, and either one skips the cleanup.
bool is_empty_snapshot(const std::optional<Json>& snapshot) {
  return !snapshot || is_empty_value(*snapshot);
}

// The cleanup must see the old build numbers, so it runs before the cache is
// replaced; both happen under the cache's lock so that a concurrent refresh
// does not slip in between.
void replace_cache(const std::optional<Json>& old_snapshot, const Json& document,
                   const fs::path& path, bool log_counts) {
  auto lock = lock_file(path);
  if (!is_empty_snapshot(old_snapshot)) {
    resource_cleanup::perform_cleanup_and_update(*old_snapshot, document);
  }
  // With log_counts the write goes through save_remote_resources, which also logs the JDK and
  // JMeter counts; otherwise it is a plain write.
  if (log_counts) {
    save_remote_resources(document, path);
  } else {
    write_json_file(path, document);
  }
}

}  // namespace

std::string remote_resources_url() {
  return current_settings().catalog_base_url + REMOTE_RESOURCES_URL_PATH;
}

std::optional<Json> fetch_remote_resources() {
  const auto logger = log::root();
  const std::string url = remote_resources_url();
  logger->info("Fetching remote resources from {}", url);
  try {
    const HttpResponse response =
        http_get(url, HttpTimeouts{REMOTE_RESOURCES_TIMEOUT, REMOTE_RESOURCES_TIMEOUT});
    // Any other status, another 2xx included, counts as a failed attempt.
    if (response.status != 200) {
      logger->error("Failed to fetch remote resources: HTTP {}", response.status);
      return std::nullopt;
    }
    Json document = parse_json(response.body);
    // A JSON null body is treated as a failure, so the retry loop keeps trying.
    if (document.is_null()) return std::nullopt;
    return document;
  } catch (const NetworkTimeoutError&) {
    logger->error("Timeout while fetching remote resources");
  } catch (const NetworkConnectionError&) {
    logger->error("Connection error while fetching remote resources");
  } catch (...) {
    logger->error("Error fetching remote resources: {}", error_text(std::current_exception()));
  }
  return std::nullopt;
}

// With the defaults of 3 attempts and 2 s: attempt 1 fails and waits 2 s, attempt 2 fails and
// waits 4 s, attempt 3 fails without waiting, then it throws. A max_retries of 0 or less makes no
// attempt and throws at once.
Json fetch_remote_resources_with_retry(int max_retries, int initial_delay) {
  const auto logger = log::root();
  int wait = initial_delay;
  for (int attempt = 1; attempt <= max_retries; ++attempt) {
    logger->info("Attempting to fetch remote resources (attempt {}/{})", attempt, max_retries);
    if (auto document = fetch_remote_resources()) return std::move(*document);
    if (attempt < max_retries) {
      logger->warn("Fetch failed, retrying in {} seconds...", wait);
      sleep_before_retry(std::chrono::seconds(wait));
      wait *= 2;
    }
  }
  constexpr const char* kGaveUp = "Unable to fetch remote resources after all retry attempts";
  logger->error(kGaveUp);
  throw Error(kGaveUp);
}

fs::path get_remote_resources_path() {
  make_directories(resources_dir());
  return remote_resources_path();
}

bool is_valid_remote_resources_file(const fs::path& path) {
  if (!file_exists(path)) return false;
  try {
    // The parsed value is discarded; only whether the file parses matters.
    read_json_file(path);
    return true;
  } catch (const JsonParseError& e) {
    log::root()->warn("Existing remote_resources.json appears corrupted, will re-fetch: {}",
                      e.message());
    return false;
  } catch (...) {
    log::root()->error("Error reading remote_resources.json: {}",
                       error_text(std::current_exception()));
    throw;
  }
}

void save_remote_resources(const Json& document, const fs::path& path) {
  {
    // The lock is released before the count record is logged.
    auto lock = lock_file(path);
    write_json_file(path, document);
  }
  log::root()->info("Remote resources cached locally with {} JDKs and {} JMeter bundles",
                    member_count(document, "jdk"), member_count(document, "jmeter"));
}

void create_initial_remote_resources_json() {
  const fs::path path = get_remote_resources_path();
  const std::optional<Json> old_snapshot = load_old_snapshot(path);
  // The fetch is skipped only when the file parses and holds an empty value; a non-empty cache is
  // fetched again and, since old_snapshot is then non-empty, cleaned up against the new catalog.
  if (is_valid_remote_resources_file(path) && is_empty_snapshot(old_snapshot)) {
    log::root()->info("Remote resources file already exists locally, skipping fetch");
    return;
  }
  const Json document = fetch_remote_resources_with_retry();
  replace_cache(old_snapshot, document, path, /*log_counts=*/true);
}

// Directories come first so the catalog and registry writes below have their parent folders.
fs::path create_initial_folder() {
  make_directories(jdk_resources_dir());
  make_directories(jmeter_resources_dir());
  make_directories(environments_dir());
  create_initial_remote_resources_json();
  create_initial_local_resources_json();
  const fs::path directory = working_directory();
  log::root()->info("folder initialized: {}", directory.string());
  return directory;
}

Json refresh_remote_resources() {
  // The path is taken without creating resources/; the folder is made at get_remote_resources_path
  // below only after a fetch succeeds.
  const fs::path path = remote_resources_path();
  const std::optional<Json> old_snapshot = load_old_snapshot(path);
  if (std::optional<Json> document = fetch_remote_resources()) {
    get_remote_resources_path();
    replace_cache(old_snapshot, *document, path, /*log_counts=*/false);
    log::root()->info("Remote resources fetched from remote source and cached");
    return std::move(*document);
  }
  // Falling back to the cache: a read or parse failure here reaches the caller.
  if (file_exists(path)) {
    log::root()->warn("Using cached remote resources (cloud fetch failed)");
    return read_json_file(path);
  }
  throw Error("No remote resources available or cached");
}

ScopedRetrySleeper::ScopedRetrySleeper(RetrySleeper sleeper) {
  std::lock_guard<std::mutex> lock(sleeper_mutex);
  // exchange keeps the earlier sleeper so the destructor can put it back.
  previous_ = std::exchange(retry_sleeper, std::move(sleeper));
}

ScopedRetrySleeper::~ScopedRetrySleeper() {
  std::lock_guard<std::mutex> lock(sleeper_mutex);
  retry_sleeper = std::move(previous_);
}

}  // namespace vornelle
