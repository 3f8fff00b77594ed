// The built backend killed with SIGKILL at random moments of environment
// creation (JDK download, extraction into the shared folder and its move into
// place, JMeter download and extraction, records, scripts) and of JVM settings
// updates, many times over one working directory. After each kill nothing in
// the working directory may be half-written, and after the restart the next
// operation succeeds.
//
// The kill moments come from a fixed seed, printed at the start; set
// VORNELLE_CRASH_SEED to try others. The moment a kill lands still depends on
// the machine's timing, so the output lists which states the kills left.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/json_file.h"
#include "core/logging.h"
#include "core/settings.h"
#include "services/jvm_config_service.h"
#include "support/archive_builder.h"
#include "support/backend_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/templates.h"
#include "utils/archive.h"
#include "utils/download.h"
#include "utils/jmeter_distribution.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ArchiveBuilder;
using testing::BackendProcess;
using testing::HttpsServer;
using testing::read_file;
using testing::Reply;
using testing::TempDir;

constexpr const char* kJdkTop = "jdk-17.0.9+9";
constexpr const char* kJMeterTop = "apache-jmeter-5.6.3";
constexpr const char* kStagingPrefix = ".staging-";

unsigned crash_seed() {
  if (const char* text = std::getenv("VORNELLE_CRASH_SEED")) {
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  return 20240611;
}

std::string random_bytes(std::mt19937_64& rng, std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
      data[i + j] = static_cast<char>(word >> (8 * j));
    }
  }
  return data;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Regular files under `folder` with their sizes, by relative path.
std::map<std::string, std::uintmax_t> files_with_sizes(const fs::path& folder) {
  std::map<std::string, std::uintmax_t> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      files[it->path().lexically_relative(folder).string()] = it->file_size();
    }
  }
  return files;
}

// A folder's identity and last change; all zero when it does not exist.
struct FolderStamp {
  ino_t inode = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FolderStamp&) const = default;
};

FolderStamp folder_stamp(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return {};
  return {info.st_ino, info.st_mtim.tv_sec * 1000000000LL + info.st_mtim.tv_nsec};
}

// A moment of a request: once `began` holds, the kill follows within
// `max_delay_us`.
struct Phase {
  const char* name;
  std::function<bool()> began;
  long max_delay_us;
};

class CrashSafety : public ::testing::Test {
 protected:
  CrashSafety() : seed_(crash_seed()), rng_(seed_) {
    std::cout << "crash safety seed: " << seed_ << " (VORNELLE_CRASH_SEED repeats another)\n";
    // The scripts this process generates for comparison would flood the output.
    log::set_stderr_enabled(false);
    std::mt19937_64 data(seed_);
    // A JDK whose extraction takes some tens of milliseconds: several MB of
    // incompressible data and a few hundred small files, java first.
    const std::string jdk_top = kJdkTop;
    ArchiveBuilder jdk(jdk_top + "/");
    jdk.dir(jdk_top + "/bin/");
    jdk.file(jdk_top + "/bin/java", "#!/bin/sh\necho \"java $*\"\n", 0755);
    for (int i = 0; i < 4; ++i) {
      jdk.file(fmt::format("{}/lib/modules-{}", jdk_top, i), random_bytes(data, 1 << 20));
    }
    for (int i = 0; i < 300; ++i) {
      jdk.file(fmt::format("{}/legal/notice-{}.txt", jdk_top, i), random_bytes(data, 1024));
    }
    jdk.file(jdk_top + "/release", "JAVA_VERSION=\"17.0.9\"\n");
    jdk_archive_ = jdk.write_tar_gz(files_ / "jdk.tar.gz");
    for (const auto& item : jdk.entries()) {
      if (item.type == testing::EntryType::kFile) {
        jdk_files_[fs::path(item.path).lexically_relative(kJdkTop).string()] = item.content.size();
      }
    }
    const std::string top = kJMeterTop;
    ArchiveBuilder(top + "/")
        .dir(top + "/bin/")
        .file(top + "/bin/jmeter.sh", "#!/bin/sh\n", 0755)
        .file(top + "/bin/jmeter", "#!/bin/sh\n", 0755)
        .file(top + "/bin/jmeter.bat", "@echo off\r\n")
        .file(top + "/lib/ApacheJMeter_core.jar", random_bytes(data, 1 << 20))
        .write_zip(files_ / "jmeter.zip");

    catalog_.serve_file("/jdk.tar.gz", jdk_archive_);
    catalog_.serve_file("/jmeter.zip", files_ / "jmeter.zip");
    Json document = Json::object();
    document["jdk"] = Json::object();
    document["jmeter"] = Json::object();
    for (int i = 0; i < 100; ++i) {
      document["jdk"][jdk_id(i)] = Json{{"url", catalog_.url("/jdk.tar.gz")},
                                        {"version", "17.0.9"},
                                        {"build-number", "9"},
                                        {"provider", "temurin"}};
      document["jmeter"][jmeter_id(i)] =
          Json{{"url", catalog_.url("/jmeter.zip")}, {"version", "5.6.3"}, {"build-number", "1"}};
    }
    catalog_.serve_json("/resources/remote_resources.json", document);
    backend_ = std::make_unique<BackendProcess>(
        testing::BackendProcessOptions{home_.path(), catalog_.base_url(), files_ / "output"});
    const Reply reply = backend_->get("/initialize");
    EXPECT_EQ(reply.status, 200) << reply.text;
  }

  ~CrashSafety() override {
    log::set_stderr_enabled(true);
    std::cout << "states " << kills_ << " kills left behind (distinct cases):\n";
    for (const auto& [state, paths] : seen_) {
      std::cout << "  " << state << ": " << paths.size() << "\n";
    }
  }

  void note(const std::string& state, const fs::path& what) { seen_[state].insert(what.string()); }

  static std::string jdk_id(int n) { return "c" + std::to_string(n) + "-jdk17-linux-x64"; }
  static std::string jmeter_id(int n) { return "jmeter-c" + std::to_string(n); }

  fs::path wd() const { return backend_->working_directory(); }
  fs::path jdk_dir() const { return wd() / "resources" / "jdk"; }
  fs::path jmeter_cache() const { return wd() / "resources" / "jmeter"; }
  fs::path env_dir(const std::string& env_id) const { return wd() / "environments" / env_id; }

  Reply create(const std::string& name, const std::string& jdk, const std::string& jmeter) {
    return backend_->post_json("/local/environments",
                               Json{{"jdk_id", jdk}, {"jmeter_id", jmeter}, {"env_name", name}});
  }

  Reply update_heap(const std::string& env_id, const std::string& heap) {
    return backend_->post_json("/local/environments/" + env_id + "/jvm",
                               Json{{"jvm", Json{{"heap", heap}}}});
  }

  // Runs `request` on a thread of its own; once `trigger` holds (polled every
  // 0.2 ms), waits `delay` and kills the backend. Counts a request that ended
  // before the kill.
  void kill_during(const std::function<void()>& request, const std::function<bool()>& trigger,
                   std::chrono::microseconds delay) {
    std::atomic<bool> done{false};
    std::thread client([&] {
      try {
        request();
      } catch (const std::exception&) {
        // The connection dies with the backend.
      }
      done = true;
    });
    while (!done && !trigger()) std::this_thread::sleep_for(200us);
    std::this_thread::sleep_for(delay);
    ++kills_;
    if (done) note("request had ended before the kill", std::to_string(kills_));
    backend_->kill();
    client.join();
  }

  // Everything a kill may have left, checked while the backend is down.
  // `heaps` lists, per environment, the "heap" values whose scripts may stand
  // in its bin folder besides those of its jvm.json.
  void check_working_directory(const std::map<std::string, std::set<std::string>>& heaps = {}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(wd(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      if (!it->is_regular_file()) continue;
      if (path.extension() == ".json") {
        EXPECT_NO_THROW(read_json_file(path)) << path << ":\n" << read_file(path);
      } else if (ends_with(name, ".tmp")) {
        note("temporary file of an atomic write", path);
      }
    }
    ASSERT_FALSE(ec) << ec.message();

    for (const auto& item : fs::directory_iterator(jdk_dir())) {
      const std::string name = item.path().filename().string();
      if (ends_with(name, DOWNLOADING_SUFFIX)) {
        note("partial JDK download", item.path());
      } else if (item.is_directory()) {
        check_shared_jdk_folder(item.path());
      } else {
        note("JDK archive not yet extracted", item.path());
        EXPECT_TRUE(archive_is_complete(item.path())) << item.path();
        EXPECT_EQ(fs::file_size(item.path()), fs::file_size(jdk_archive_)) << item.path();
      }
    }
    for (const auto& item : fs::directory_iterator(jmeter_cache())) {
      const std::string name = item.path().filename().string();
      if (ends_with(name, DOWNLOADING_SUFFIX)) {
        note("partial JMeter download", item.path());
      } else {
        EXPECT_TRUE(archive_is_complete(item.path())) << item.path();
      }
    }
    for (const auto& item : fs::directory_iterator(wd() / "environments")) {
      const std::string env_id = item.path().filename().string();
      const auto alternatives = heaps.find(env_id);
      if (settled_.count(env_id) && alternatives == heaps.end()) {
        // A settled environment keeps a Java while its JDK is provisioned
        // again for another one.
        if (fs::exists(item.path() / "jvm.json")) {
          const Json jvm = read_json_file(item.path() / "jvm.json");
          const fs::path java = wd() / jvm["java_executable"].get<std::string>();
          EXPECT_TRUE(fs::is_regular_file(java)) << java;
        }
        continue;
      }
      check_environment(
          env_id, alternatives == heaps.end() ? std::set<std::string>{} : alternatives->second);
    }
  }

  bool archive_is_complete(const fs::path& archive) {
    const auto stamp = std::make_pair(fs::file_size(archive), fs::last_write_time(archive));
    if (const auto it = valid_archives_.find(archive); it != valid_archives_.end()) {
      if (it->second == stamp) return true;
    }
    if (!is_valid_archive(archive)) return false;
    valid_archives_[archive] = stamp;
    return true;
  }

  // Build folders stand complete or not at all; staging folders are left to
  // the next provisioning.
  void check_shared_jdk_folder(const fs::path& shared) {
    for (const auto& item : fs::directory_iterator(shared)) {
      const std::string name = item.path().filename().string();
      if (name.rfind(kStagingPrefix, 0) == 0) {
        note("JDK staging folder", item.path());
        continue;
      }
      EXPECT_EQ(name, kJdkTop) << item.path();
      EXPECT_EQ(files_with_sizes(item.path()), jdk_files_) << item.path();
      const fs::path java = item.path() / "bin" / "java";
      EXPECT_NE(fs::status(java).permissions() & fs::perms::owner_exec, fs::perms::none) << java;
    }
  }

  // An environment's scripts are those a fresh generation writes from its
  // jvm.json, or from one of the alternative heaps; its Java exists.
  void check_environment(const std::string& env_id, const std::set<std::string>& heaps) {
    const fs::path env = env_dir(env_id);
    if (!fs::exists(env / "config.json")) note("environment without config.json", env);
    if (!fs::exists(env / "jvm.json")) {
      note("environment without jvm.json", env);
      EXPECT_FALSE(fs::exists(env / "jmeter" / kJMeterTop / "bin" / "setenv.sh")) << env;
      return;
    }
    const Json jvm = read_json_file(env / "jvm.json");
    const fs::path java = wd() / jvm["java_executable"].get<std::string>();
    EXPECT_TRUE(fs::is_regular_file(java)) << java;
    const fs::path bin = env / "jmeter" / kJMeterTop / "bin";
    const fs::path sh = bin / "setenv.sh";
    const fs::path bat = bin / "setenv.bat";
    if (!fs::exists(sh)) {
      note("environment without setenv.sh", env);
      EXPECT_FALSE(fs::exists(bat)) << bat;
      return;
    }
    const std::string stored_heap = jvm["heap"];
    std::set<std::string> candidates = heaps;
    candidates.insert(stored_heap);
    // The heap value each script was generated from.
    std::optional<std::string> sh_heap;
    std::optional<std::string> bat_heap;
    const std::string sh_text = read_file(sh);
    const std::optional<std::string> bat_text =
        fs::exists(bat) ? std::optional(read_file(bat)) : std::nullopt;
    for (const auto& heap : candidates) {
      const auto [fresh_sh, fresh_bat] = fresh_scripts(env, bin, heap);
      if (fresh_sh == sh_text) sh_heap = heap;
      if (bat_text && fresh_bat == *bat_text) bat_heap = heap;
    }
    EXPECT_TRUE(sh_heap) << sh << ":\n" << sh_text;
    if (!bat_text) {
      note("environment without setenv.bat", env);
    } else {
      EXPECT_TRUE(bat_heap) << bat << ":\n" << *bat_text;
    }
    const std::string at_kill = env.string() + " @" + std::to_string(kills_);
    if (sh_heap && sh_heap != stored_heap) note("setenv.sh behind jvm.json", at_kill);
    if (sh_heap && bat_heap && sh_heap != bat_heap) note("setenv.bat behind setenv.sh", at_kill);
  }

  // setenv.sh and setenv.bat as a generation from the environment's jvm.json
  // with `heap` writes them. Generated in place, since the scripts name their
  // jvm.json and reach the JDK relative to their folder; the files are put
  // back as they were afterwards.
  std::pair<std::string, std::string> fresh_scripts(const fs::path& env, const fs::path& bin,
                                                    const std::string& heap) {
    ScopedSettings scoped({wd(), catalog_.base_url()});
    const fs::path jvm_path = env / "jvm.json";
    std::map<fs::path, std::optional<std::string>> saved;
    for (const fs::path& path : {jvm_path, bin / "setenv.sh", bin / "setenv.bat"}) {
      saved[path] = fs::exists(path) ? std::optional(read_file(path)) : std::nullopt;
    }
    Json jvm = read_json_file(jvm_path);
    jvm["heap"] = heap;
    write_json_file(jvm_path, jvm);
    JvmConfigService::generate_set_env_scripts(jvm_path, bin);
    std::pair<std::string, std::string> texts{read_file(bin / "setenv.sh"),
                                              read_file(bin / "setenv.bat")};
    for (const auto& [path, text] : saved) {
      if (text) {
        write_text_file_atomic(path, *text, fs::status(path).permissions());
      } else {
        fs::remove(path);
      }
    }
    return texts;
  }

  // After the next creation: a complete environment on a complete JDK, and
  // no partial download left for the ids it used.
  void check_created(const Reply& reply, int n) {
    ASSERT_EQ(reply.status, 200) << reply.text;
    const std::string env_id = reply.body["environment"]["env_id"];
    ASSERT_TRUE(fs::exists(env_dir(env_id) / "config.json"));
    check_environment(env_id, {});
    settled_.insert(env_id);
    check_shared_jdk_folder(jdk_dir() / jdk_id(n));
    EXPECT_TRUE(fs::exists(jdk_dir() / jdk_id(n) / kJdkTop / "bin" / "java"));
    for (const fs::path& partial :
         {jdk_dir() / (jdk_id(n) + ".tar.gz" + DOWNLOADING_SUFFIX),
          jmeter_cache() / (jmeter_id(n) + ".zip" + DOWNLOADING_SUFFIX)}) {
      EXPECT_FALSE(fs::exists(partial)) << partial;
    }
  }

  // Marks every environment folder present now as checked.
  void settle_all() {
    for (const auto& item : fs::directory_iterator(wd() / "environments")) {
      settled_.insert(item.path().filename().string());
    }
  }

  const unsigned seed_;
  std::mt19937 rng_;
  TempDir files_;
  TempDir home_;
  HttpsServer catalog_;
  testing::InstalledTemplates templates_;
  std::unique_ptr<BackendProcess> backend_;
  fs::path jdk_archive_;
  std::map<std::string, std::uintmax_t> jdk_files_;  // relative path -> size
  int kills_ = 0;
  std::map<std::string, std::set<std::string>> seen_;  // state -> paths showing it
  std::set<std::string> settled_;
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> valid_archives_;
};

TEST_F(CrashSafety, KilledCreationsLeaveNothingHalfDone) {
  // How long one creation with a JDK and a JMeter download takes here.
  auto started = std::chrono::steady_clock::now();
  check_created(create("Warm Up", jdk_id(0), jmeter_id(0)), 0);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "one creation takes " << took.count() / 1000 << " ms\n";

  constexpr int kKills = 30;
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const int n = i;
    // Every third JDK is already extracted, unregistered, for an environment
    // that uses it (a cached archive extracted once, as after a kill between
    // a download and its registration): this creation downloads it again and
    // replaces that build folder while the environment depends on it.
    if (i % 3 == 0) {
      backend_->kill();
      fs::copy_file(jdk_archive_, jdk_dir() / (jdk_id(n) + ".tar.gz"));
      backend_->start();
      check_created(create("Holder " + std::to_string(i), jdk_id(n), jmeter_id(n)), n);
    }
    // The kill lands at any moment, or shortly after one of the phases began.
    const fs::path partial_jdk = jdk_dir() / (jdk_id(n) + ".tar.gz" + DOWNLOADING_SUFFIX);
    const fs::path shared = jdk_dir() / jdk_id(n);
    const fs::path build = shared / kJdkTop;
    const FolderStamp build_before = folder_stamp(build);
    const FolderStamp legal_before = folder_stamp(build / "legal");
    const std::vector<Phase> phases = {
        {"any moment", [] { return true; }, took.count()},
        {"JDK download", [&] { return fs::exists(partial_jdk); }, 30000},
        {"JDK extraction",
         [&] {
           std::error_code ec;
           for (const auto& item : fs::directory_iterator(shared, ec)) {
             if (item.path().filename().string().rfind(kStagingPrefix, 0) == 0) return true;
           }
           return false;
         },
         60000},
        {"JMeter extraction",
         [&] { return fs::exists(env_dir("crash-" + std::to_string(i)) / "jmeter" / kJMeterTop); },
         30000},
    };
    const std::vector<Phase> holder_phases = {
        phases[0],
        {"replacing the build in use",
         [&] {
           return folder_stamp(build) != build_before ||
                  folder_stamp(build / "legal") != legal_before;
         },
         4000},
    };
    const auto& choices = i % 3 == 0 ? holder_phases : phases;
    const Phase& phase =
        choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(rng_)];
    const std::chrono::microseconds delay(
        std::uniform_int_distribution<long>(0, phase.max_delay_us)(rng_));
    std::cout << "kill " << i << ": " << phase.name << " + " << delay.count() / 1000.0 << " ms\n";
    const std::string name = "Crash " + std::to_string(i);
    const auto& trigger = phase.began;
    kill_during([&] { create(name, jdk_id(n), jmeter_id(n)); }, trigger, delay);
    check_working_directory();
    settle_all();
    backend_->start();
    check_created(create("After crash " + std::to_string(i), jdk_id(n), jmeter_id(n)), n);
    // A damaged working directory would fail every later round too.
    if (HasFailure()) return;
  }
}

TEST_F(CrashSafety, KilledSettingsUpdatesLeaveNothingHalfDone) {
  std::vector<std::string> env_ids;
  std::map<std::string, std::string> last_complete;
  for (int n = 0; n < 3; ++n) {
    const Reply reply = create("Settings " + std::to_string(n), jdk_id(n), jmeter_id(n));
    check_created(reply, n);
    const std::string env_id = reply.body["environment"]["env_id"];
    env_ids.push_back(env_id);
    last_complete[env_id] = read_json_file(env_dir(env_id) / "jvm.json")["heap"];
  }

  int counter = 300;
  constexpr int kKills = 20;
  for (int i = 1; i <= kKills; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    const std::string env_id = env_ids[static_cast<std::size_t>(i) % env_ids.size()];
    std::string in_flight;
    // Updates one after another until the kill ends them.
    kill_during(
        [&] {
          for (;;) {
            const std::string heap = "-Xms64m -Xmx" + std::to_string(counter++) + "m";
            in_flight = heap;
            if (update_heap(env_id, heap).status == 200) last_complete[env_id] = heap;
          }
        },
        [] { return true; },
        std::chrono::microseconds(std::uniform_int_distribution<long>(2000, 40000)(rng_)));
    const std::string stored = read_json_file(env_dir(env_id) / "jvm.json")["heap"];
    EXPECT_TRUE(stored == last_complete[env_id] || stored == in_flight) << stored;
    check_working_directory({{env_id, {last_complete[env_id], in_flight}}});

    backend_->start();
    const std::string heap = "-Xms64m -Xmx" + std::to_string(counter++) + "m";
    const Reply reply = update_heap(env_id, heap);
    ASSERT_EQ(reply.status, 200) << reply.text;
    last_complete[env_id] = heap;
    check_environment(env_id, {});
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace vornelle
