// The built executable driven as a user drives it: its own process with a
// temporary home folder, a local HTTPS catalog server with its own test
// authority, the whole API in the order the front end uses it. Then every JDK
// installed on this machine, packaged as a download, provisioned, and started
// with the defaults computed for its version and through a JMeter start script
// that reads setenv.sh as JMeter's own does.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/json_file.h"
#include "core/subprocess.h"
#include "core/timestamp.h"
#include "services/jvm_config_service.h"
#include "support/archive_builder.h"
#include "support/backend_process.h"
#include "support/environment_fixture.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "utils/jvm_defaults.h"
#include "utils/platform.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::BackendProcess;
using testing::HttpsServer;
using testing::read_file;
using testing::Reply;
using testing::TempDir;

constexpr const char* kJMeter = "apache-jmeter-5.6.3";
constexpr const char* kJMeterOther = "apache-jmeter-5.6.2";
// The options the stand-in start script adds after HEAP, GC_ALGO and JVM_ARGS.
constexpr const char* kStandInOptions =
    "-XX:-AlwaysPreTouch -XX:+PrintCommandLineFlags -XshowSettings:vm -version";

// A jmeter.sh that starts Java the way JMeter's bin/jmeter does: JMETER_HOME
// from its own location, setenv.sh sourced from its bin folder, JMeter's
// defaults for HEAP and GC_ALGO only when those are empty, and the options
// expanded unquoted. It records JAVA_HOME and Java's output in
// bin/launch-{pid}.txt.
std::string setenv_reading_jmeter_sh() {
  return std::string(
             "#!/bin/sh\n"
             "JMETER_HOME=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
             "out=\"$JMETER_HOME/bin/launch-$$.txt\"\n"
             "if [ -r \"$JMETER_HOME/bin/setenv.sh\" ]; then\n"
             "  . \"$JMETER_HOME/bin/setenv.sh\"\n"
             "fi\n"
             ": \"${HEAP:=-Xms1g -Xmx1g -XX:MaxMetaspaceSize=256m}\"\n"
             ": \"${GC_ALGO:=-XX:+UseG1GC -XX:MaxGCPauseMillis=100 -XX:G1ReservePercent=20}\"\n"
             "{\n"
             "  echo \"java_home=$JAVA_HOME\"\n"
             "  \"$JAVA_HOME/bin/java\" $HEAP $GC_ALGO $JVM_ARGS ") +
         kStandInOptions +
         " 2>&1\n"
         "  echo \"exit=$?\"\n"
         "} > \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
}

// A JDK whose java prints the options it was given.
fs::path fake_jdk(const fs::path& path, const std::string& top) {
  return ArchiveBuilder(top + "/")
      .dir(top + "/bin/")
      .file(top + "/bin/java", "#!/bin/sh\necho \"args=$*\"\n", 0755)
      .file(top + "/release", "JAVA_VERSION=\"x\"\n")
      .write_tar_gz(path);
}

Json entry(const std::string& url, const std::string& version, const std::string& build,
           const std::string& provider) {
  Json value = Json::object();
  value["url"] = url;
  value["version"] = version;
  value["build-number"] = build;
  if (!provider.empty()) value["provider"] = provider;
  return value;
}

Json read_json(const fs::path& path) { return Json::parse(read_file(path)); }

// What the stand-in start script recorded for the process `pid`, once it has
// finished.
std::string launch_record(const fs::path& bin, long pid) {
  const fs::path file = bin / ("launch-" + std::to_string(pid) + ".txt");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(file);
}

// The value of the first "{key}={value}" line.
std::string record_value(const std::string& record, const std::string& key) {
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "<no " + key + ">";
}

// The options as the start script hands them to Java: split at blanks.
std::vector<std::string> split_options(const std::string& options) {
  std::istringstream words(options);
  std::vector<std::string> result;
  for (std::string word; words >> word;) result.push_back(word);
  return result;
}

std::string join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The command line the stand-in runs for these settings, as the scripts
// write them.
std::string expected_java_args(const std::string& heap, const std::string& gc_algo,
                               const std::string& jvm_args) {
  return join(split_options(JvmConfigService::normalize_memory_value(heap) + " " + gc_algo + " " +
                            JvmConfigService::normalize_memory_value(jvm_args) + " " +
                            kStandInOptions));
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const SystemInfo system = get_system_info();
    jdk17_ = "temurin-jdk17-" + system.os + "-" + system.arch;
    jdk21_ = "temurin-jdk21-" + system.os + "-" + system.arch;
    catalog_.serve_file("/jdk17.tar.gz", fake_jdk(files_ / "jdk17.tar.gz", "jdk-17.0.9+9"));
    catalog_.serve_file("/jdk21.tar.gz", fake_jdk(files_ / "jdk21.tar.gz", "jdk-21.0.2+13"));
    catalog_.serve_file("/jmeter.zip", testing::jmeter_zip(files_ / "jmeter.zip", kJMeter,
                                                           setenv_reading_jmeter_sh()));
    catalog_.serve_file("/jmeter-5.6.2.zip",
                        testing::jmeter_zip(files_ / "jmeter-5.6.2.zip", kJMeterOther,
                                            setenv_reading_jmeter_sh()));
  }

  Json catalog_document() const {
    Json document = Json::object();
    document["jdk"] = Json::object();
    document["jdk"][jdk17_] = entry(catalog_.url("/jdk17.tar.gz"), "17.0.9", "9", "temurin");
    document["jdk"][jdk21_] = entry(catalog_.url("/jdk21.tar.gz"), "21.0.2", "13", "temurin");
    // Another machine's JDK, left out of the remote listing.
    document["jdk"]["zulu-jdk17-macos-aarch64"] =
        entry(catalog_.url("/zulu.tar.gz"), "17.0.10", "10", "zulu");
    document["jmeter"] = Json::object();
    document["jmeter"][kJMeter] = entry(catalog_.url("/jmeter.zip"), "5.6.3", "1", "");
    document["jmeter"][kJMeterOther] = entry(catalog_.url("/jmeter-5.6.2.zip"), "5.6.2", "2", "");
    return document;
  }

  // Publishes `document` and starts the backend.
  void start(const Json& document) {
    catalog_.serve_json("/resources/remote_resources.json", document);
    backend_ = std::make_unique<BackendProcess>(
        testing::BackendProcessOptions{home_.path(), catalog_.base_url(), files_ / "output"});
  }

  fs::path wd() const { return backend_->working_directory(); }
  fs::path env_dir(const std::string& env_id) const { return wd() / "environments" / env_id; }

  Reply create(const std::string& name, const std::string& jdk_id, const std::string& jmeter_id) {
    Json body = Json::object();
    body["jdk_id"] = jdk_id;
    body["jmeter_id"] = jmeter_id;
    body["env_name"] = name;
    return backend_->post_json("/local/environments", body);
  }

  Reply launch(const std::string& env_id) {
    return backend_->send("POST", "/local/environments/" + env_id + "/launch");
  }

  TempDir files_;
  TempDir home_;
  HttpsServer catalog_;
  std::unique_ptr<BackendProcess> backend_;
  std::string jdk17_;
  std::string jdk21_;
};

TEST_F(EndToEnd, TheWholeApiAsTheFrontEndUsesIt) {
  const Json document = catalog_document();
  start(document);
  const std::string rule(50, '=');
  EXPECT_NE(backend_->standard_output().find(rule + "\nPlatform: Linux\n"), std::string::npos)
      << backend_->standard_output();

  Reply reply = backend_->get("/health");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["status"], "healthy");
  EXPECT_TRUE(reply.body["uptime_seconds"].is_number_float());

  // Nothing exists before the initialization.
  reply = backend_->get("/local/environments");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, Json::parse(R"({"environments": []})"));
  EXPECT_FALSE(fs::exists(wd()));

  reply = backend_->get("/initialize");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["status"], "success");
  EXPECT_EQ(reply.body["message"], "Successfully initialized");
  EXPECT_EQ(reply.body["working_directory"], wd().string());
  EXPECT_TRUE(is_timestamp(reply.body["timestamp"].get<std::string>()));
  EXPECT_EQ(read_json(wd() / "resources" / "remote_resources.json"), document);
  EXPECT_EQ(read_json(wd() / "resources" / "local_resources.json"),
            Json::parse(R"({"jdk": {}, "jmeter": {}})"));
  EXPECT_TRUE(fs::is_directory(wd() / "environments"));

  reply = backend_->get("/remote/resources");
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["jdk"].size(), 2u);
  EXPECT_TRUE(reply.body["jdk"].contains(jdk17_));
  EXPECT_TRUE(reply.body["jdk"].contains(jdk21_));
  EXPECT_EQ(reply.body["jmeter"], document["jmeter"]);
  EXPECT_EQ(reply.body["system_filter"],
            Json::parse(R"({"applied": true, "total_jdks": 3, "compatible_jdks": 2})"));
  EXPECT_EQ(catalog_.requests("/resources/remote_resources.json"), 2);

  reply = backend_->get("/local/resources");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body["jdk"], Json::object());
  EXPECT_EQ(reply.body["jmeter"], Json::object());

  reply = backend_->get("/local/environments/default-jvm-config?jdk_id=" + jdk17_);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["result"], "Success");
  EXPECT_EQ(reply.body["java_version"], 17);
  EXPECT_EQ(reply.body["jvm"], jvm_config_to_json(calculate_jvm_config(17)));

  // Creation: JDK provisioned into the shared folder, JMeter zip cached.
  reply = create("Load Test Ünïcode", jdk17_, kJMeter);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["result"], "Success");
  EXPECT_EQ(reply.body["message"],
            "Environment Load Test Ünïcode created successfully with structured folders");
  const std::string id = "load-test-unicode";
  const Json& created = reply.body["environment"];
  EXPECT_EQ(created["env_id"], id);
  EXPECT_EQ(created["env_name"], "Load Test Ünïcode");
  EXPECT_EQ(created["description"], "");
  EXPECT_EQ(created["bundle_id"], kJMeter);
  EXPECT_EQ(created["bundle_version"], "5.6.3");
  EXPECT_EQ(created["bundle_build"], "1");
  EXPECT_EQ(created["jdk_id"], jdk17_);
  EXPECT_EQ(created["jdk_version"], "17.0.9");
  EXPECT_EQ(created["jdk_build"], "9");
  EXPECT_EQ(created["jdk_provider"], "temurin");
  EXPECT_TRUE(is_timestamp(created["created_at"].get<std::string>()));
  Json structure = Json::object();
  structure["jvm_folder"] = (env_dir(id) / "jvm").string();
  structure["jmeter_folder"] = (env_dir(id) / "jmeter").string();
  structure["config_file"] = (env_dir(id) / "config.json").string();
  structure["jvm_config_file"] = (env_dir(id) / "jvm.json").string();
  EXPECT_EQ(reply.body["structure"], structure);

  EXPECT_NE(read_file(env_dir(id) / "config.json").find("Load Test Ünïcode"), std::string::npos);
  Json jvm = read_json(env_dir(id) / "jvm.json");
  const JvmConfig defaults17 = calculate_jvm_config(17);
  EXPECT_EQ(jvm["heap"], defaults17.heap);
  EXPECT_EQ(jvm["gc_algo"], defaults17.gc_algo);
  EXPECT_EQ(jvm["jvm_args"], defaults17.jvm_args);
  EXPECT_EQ(jvm["java_home"], "resources/jdk/" + jdk17_ + "/jdk-17.0.9+9");
  EXPECT_EQ(jvm["java_executable"], "resources/jdk/" + jdk17_ + "/jdk-17.0.9+9/bin/java");
  const Json registry = read_json(wd() / "resources" / "local_resources.json");
  EXPECT_EQ(registry["jdk"][jdk17_]["extracted_dir"], "jdk-17.0.9+9");
  EXPECT_EQ(registry["jmeter"][kJMeter], document["jmeter"][kJMeter]);
  EXPECT_FALSE(fs::exists(wd() / "resources" / "jdk" / (jdk17_ + ".tar.gz")));
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jmeter" / (std::string(kJMeter) + ".zip")));
  const fs::path bin = env_dir(id) / "jmeter" / kJMeter / "bin";
  EXPECT_EQ(fs::status(bin / "setenv.sh").permissions(), static_cast<fs::perms>(0755));
  EXPECT_TRUE(fs::exists(bin / "setenv.bat"));

  // A second environment of the same name reuses both downloads.
  reply = create("Load Test Ünïcode", jdk17_, kJMeter);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["environment"]["env_id"], id + "-1");
  EXPECT_EQ(catalog_.requests("/jdk17.tar.gz"), 1);
  EXPECT_EQ(catalog_.requests("/jmeter.zip"), 1);

  reply = backend_->get("/local/environments");
  ASSERT_EQ(reply.status, 200) << reply.text;
  std::set<std::string> listed;
  for (const Json& environment : reply.body["environments"]) {
    listed.insert(environment["env_id"].get<std::string>());
    EXPECT_TRUE(environment.contains("structure"));
  }
  EXPECT_EQ(listed, (std::set<std::string>{id, id + "-1"}));

  reply = backend_->get("/local/environments/" + id);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["environment"], read_json(env_dir(id) / "config.json"));
  EXPECT_EQ(reply.body["jvm"], jvm);
  EXPECT_EQ(reply.body["structure"], structure);

  // Settings update: stored as sent, normalised only in the scripts.
  const Json settings = Json::parse(R"({"jvm": {"heap": "-Xms1.5g -Xmx2g",
                                                "jvm_args": ["-Dfoo=1", "-Dbar=2"]}})");
  reply = backend_->post_json("/local/environments/" + id + "/jvm", settings);
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["message"], "JVM configuration updated successfully");
  EXPECT_EQ(reply.body["environment"], id);
  EXPECT_EQ(reply.body["updated_config"], settings["jvm"]);
  jvm = read_json(env_dir(id) / "jvm.json");
  EXPECT_EQ(jvm["heap"], "-Xms1.5g -Xmx2g");
  EXPECT_EQ(jvm["gc_algo"], defaults17.gc_algo);
  EXPECT_EQ(jvm["jvm_args"], "-Dfoo=1 -Dbar=2");
  EXPECT_TRUE(is_timestamp(jvm["updated_at"].get<std::string>()));

  // The start script reads setenv.sh: Java runs from the environment's JDK
  // with the stored settings.
  reply = launch(id);
  ASSERT_EQ(reply.status, 200) << reply.text;
  std::string record = launch_record(bin, reply.body["launch_info"]["pid"].get<long>());
  EXPECT_EQ(record_value(record, "args"),
            expected_java_args("-Xms1.5g -Xmx2g", defaults17.gc_algo, "-Dfoo=1 -Dbar=2"))
      << record;
  EXPECT_EQ(record_value(record, "exit"), "0");
  EXPECT_EQ(fs::canonical(record_value(record, "java_home")),
            wd() / "resources" / "jdk" / jdk17_ / "jdk-17.0.9+9");

  // JDK switch: the new JDK's folder and its defaults.
  reply = backend_->put_json("/local/environments/" + id, Json{{"jdk_id", jdk21_}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["message"], "Environment updated successfully");
  EXPECT_EQ(reply.body["environment"]["jdk_id"], jdk21_);
  EXPECT_EQ(reply.body["environment"]["jdk_version"], "21.0.2");
  EXPECT_EQ(reply.body["environment"]["jdk_build"], "13");
  EXPECT_TRUE(is_timestamp(reply.body["environment"]["updated_at"].get<std::string>()));
  jvm = read_json(env_dir(id) / "jvm.json");
  const JvmConfig defaults21 = calculate_jvm_config(21);
  EXPECT_EQ(jvm["heap"], defaults21.heap);
  EXPECT_EQ(jvm["gc_algo"], defaults21.gc_algo);
  EXPECT_EQ(jvm["jvm_args"], defaults21.jvm_args);
  EXPECT_EQ(jvm["java_home"], "resources/jdk/" + jdk21_ + "/jdk-21.0.2+13");

  // JMeter switch: the jmeter folder holds the other bundle only.
  reply = backend_->put_json("/local/environments/" + id, Json{{"jmeter_id", kJMeterOther}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["environment"]["bundle_id"], kJMeterOther);
  EXPECT_EQ(reply.body["environment"]["jmeter_id"], kJMeterOther);
  EXPECT_EQ(reply.body["environment"]["bundle_version"], "5.6.2");
  EXPECT_EQ(reply.body["environment"]["bundle_build"], "2");
  std::set<std::string> bundles;
  for (const auto& item : fs::directory_iterator(env_dir(id) / "jmeter")) {
    bundles.insert(item.path().filename().string());
  }
  EXPECT_EQ(bundles, std::set<std::string>{kJMeterOther});
  EXPECT_TRUE(fs::exists(env_dir(id) / "jmeter" / kJMeterOther / "bin" / "setenv.sh"));

  // Rename: the folder follows the name.
  reply = backend_->put_json("/local/environments/" + id,
                             Json{{"env_name", "Renamed Env"}, {"description", "second"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  const std::string renamed = "renamed-env";
  EXPECT_EQ(reply.body["message"], "Environment renamed from " + id + " to " + renamed);
  EXPECT_EQ(reply.body["env_id"], renamed);
  EXPECT_EQ(reply.body["old_env_id"], id);
  EXPECT_FALSE(fs::exists(env_dir(id)));
  const Json config = read_json(env_dir(renamed) / "config.json");
  EXPECT_EQ(config["env_id"], renamed);
  EXPECT_EQ(config["env_name"], "Renamed Env");
  EXPECT_EQ(config["description"], "second");
  EXPECT_EQ(config["jdk_id"], jdk21_);

  // The launch after all of it: new JDK, new bundle, new folder.
  reply = launch(renamed);
  ASSERT_EQ(reply.status, 200) << reply.text;
  const Json& info = reply.body["launch_info"];
  EXPECT_EQ(info["java_home"], (wd() / "resources" / "jdk" / jdk21_ / "jdk-21.0.2+13").string());
  EXPECT_EQ(info["jmeter_home"], (env_dir(renamed) / "jmeter" / kJMeterOther).string());
  EXPECT_EQ(info["environment"], renamed);
  const fs::path other_bin = env_dir(renamed) / "jmeter" / kJMeterOther / "bin";
  record = launch_record(other_bin, info["pid"].get<long>());
  EXPECT_EQ(record_value(record, "args"),
            expected_java_args(defaults21.heap, defaults21.gc_algo, defaults21.jvm_args))
      << record;
  EXPECT_EQ(fs::canonical(record_value(record, "java_home")),
            wd() / "resources" / "jdk" / jdk21_ / "jdk-21.0.2+13");

  reply = backend_->del("/local/environments/" + renamed);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            Json::parse(R"({"result": "Success", "message": "Environment deleted successfully"})"));
  EXPECT_FALSE(fs::exists(env_dir(renamed)));
  reply = backend_->del("/local/environments/" + renamed);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["message"], "Environment with id " + renamed + " does not exist");
  reply = backend_->get("/local/environments");
  ASSERT_EQ(reply.body["environments"].size(), 1u);
  EXPECT_EQ(reply.body["environments"][0]["env_id"], id + "-1");
  // The shared JDK stays for the other environments.
  EXPECT_TRUE(fs::exists(wd() / "resources" / "jdk" / jdk21_ / "jdk-21.0.2+13" / "bin" / "java"));
}

TEST_F(EndToEnd, ForeignHostIsRefusedAndTouchesNothing) {
  start(catalog_document());
  const Json body = Json::parse(R"({"jdk_id": "x", "jmeter_id": "y", "env_name": "Rebound"})");
  const std::string expected_message =
      "Host 'evil.example:5001' is not allowed: the backend serves only loopback names";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/health"}, {"GET", "/initialize"}, {"POST", "/local/environments"}}) {
    SCOPED_TRACE(method + " " + path);
    const Reply reply = backend_->send(method, path, method == "POST" ? body.dump() : "",
                                       "application/json", {{"Host", "evil.example:5001"}});
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, Json({{"error", "Forbidden"}, {"message", expected_message}}));
  }
  EXPECT_FALSE(fs::exists(wd()));
  EXPECT_EQ(catalog_.requests("/resources/remote_resources.json"), 0);

  // Loopback names are served, to a page of any origin.
  for (const char* host : {"localhost:5001", "127.0.0.1:5001", "[::1]:5001"}) {
    SCOPED_TRACE(host);
    const Reply reply = backend_->send("GET", "/health", "", "",
                                       {{"Host", host}, {"Origin", "http://app.example"}});
    EXPECT_EQ(reply.status, 200);
    const auto allowed = reply.headers.find("Access-Control-Allow-Origin");
    ASSERT_NE(allowed, reply.headers.end());
    EXPECT_EQ(allowed->second, "*");
  }
}

TEST_F(EndToEnd, ASecondBackendCannotShareThePort) {
  start(catalog_document());
  TempDir other_home;
  ProcessOutput output;
  ASSERT_NO_THROW(output = run_process({"env", "-i", "HOME=" + other_home.path().string(),
                                        "PATH=/usr/bin:/bin", VORNELLE_BACKEND_EXE},
                                       std::chrono::seconds(10)))
      << "the second backend kept running";
  EXPECT_EQ(output.exit_status, 1);
  EXPECT_NE(output.standard_output.find("\nFailed to start server: "), std::string::npos)
      << output.standard_output;
  EXPECT_FALSE(fs::exists(other_home.path() / ".vornelle-environment-manager"));
  EXPECT_EQ(backend_->get("/health").status, 200);
}

// ---------------------------------------------------------------------------
// Real JDKs.

struct InstalledJdk {
  fs::path home;        // the JDK's folder under /usr/lib/jvm
  std::string version;  // JAVA_VERSION of its release file
  std::string vendor;   // IMPLEMENTOR of its release file
};

// KEY="value" lines of a JDK's release file.
std::map<std::string, std::string> release_values(const fs::path& release) {
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(release));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    values[line.substr(0, eq)] = value;
  }
  return values;
}

// Each JDK folder under /usr/lib/jvm once: symbolic links to another folder
// there are skipped, and so are folders without bin/java or a version.
std::vector<InstalledJdk> installed_jdks() {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator("/usr/lib/jvm", ec)) {
    if (!item.is_symlink() && item.is_directory()) folders.push_back(item.path());
  }
  std::sort(folders.begin(), folders.end());
  std::vector<InstalledJdk> jdks;
  for (const auto& folder : folders) {
    if (!fs::exists(folder / "bin" / "java")) continue;
    auto values = release_values(folder / "release");
    if (values["JAVA_VERSION"].empty()) continue;
    jdks.push_back({folder, values["JAVA_VERSION"],
                    values["IMPLEMENTOR"].empty() ? "unknown" : values["IMPLEMENTOR"]});
  }
  return jdks;
}

class ArchiveWriter {
 public:
  // A gzip-compressed pax tar at the fastest level that still compresses.
  explicit ArchiveWriter(const fs::path& path) : archive_(archive_write_new()) {
    check(archive_write_add_filter_gzip(archive_));
    check(archive_write_set_filter_option(archive_, "gzip", "compression-level", "1"));
    check(archive_write_set_format_pax_restricted(archive_));
    check(archive_write_open_filename(archive_, path.c_str()));
  }
  ~ArchiveWriter() { archive_write_free(archive_); }

  void close() { check(archive_write_close(archive_)); }

  // `source`'s content and permissions (following a link) under `name`.
  void add(const std::string& name, const fs::path& source, const std::string& link = "") {
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0)
      throw std::runtime_error("cannot stat " + source.string());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_perm(entry, info.st_mode & 07777);
    archive_entry_set_mtime(entry, info.st_mtime, 0);
    if (!link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, link.c_str());
    } else if (S_ISDIR(info.st_mode)) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, info.st_size);
    }
    const int status = archive_write_header(archive_, entry);
    archive_entry_free(entry);
    check(status);
    if (!link.empty() || S_ISDIR(info.st_mode)) return;
    std::ifstream in(source, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
      const auto size = static_cast<size_t>(in.gcount());
      if (archive_write_data(archive_, buffer.data(), size) != static_cast<la_ssize_t>(size)) {
        check(ARCHIVE_FATAL);
      }
    }
  }

 private:
  void check(int status) {
    if (status < ARCHIVE_WARN) {
      throw std::runtime_error(std::string("packaging a JDK: ") + archive_error_string(archive_));
    }
  }

  archive* archive_;
};

// Packages a JDK folder as a tar.gz with its folder name as top folder, as
// the JDK distributions ship. Links that stay inside the JDK are kept as
// links; a distribution package's links out of it (into /etc, for example)
// are stored as the files they point to, and links to folders outside or to
// nothing are left out.
fs::path package_jdk(const fs::path& home, const fs::path& archive_path) {
  const std::string top = home.filename().string();
  const fs::path root = fs::canonical(home);
  ArchiveWriter writer(archive_path);
  writer.add(top + "/", home);
  for (auto it = fs::recursive_directory_iterator(home); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    const std::string name = top + "/" + path.lexically_relative(home).string();
    if (!it->is_symlink()) {
      writer.add(it->is_directory() ? name + "/" : name, path);
      continue;
    }
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    const fs::path resolved = fs::weakly_canonical(path.parent_path() / target, ec);
    if (ec || !fs::exists(resolved)) continue;
    const bool inside = target.is_relative() && !resolved.lexically_relative(root).empty() &&
                        *resolved.lexically_relative(root).begin() != "..";
    if (inside) {
      writer.add(name, path, target.string());
    } else if (fs::is_regular_file(resolved)) {
      writer.add(name, resolved);
    }
  }
  writer.close();
  return archive_path;
}

// Runs a program in `folder` (Java's -Xlog writes gc.log into the current
// folder) and gives its exit status and output.
ProcessOutput run_in(const fs::path& folder, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"env", "-C", folder.string()});
  return run_process(argv, std::chrono::seconds(120));
}

TEST_F(EndToEnd, EveryInstalledJdkRunsItsEnvironment) {
  const std::vector<InstalledJdk> jdks = installed_jdks();
  if (jdks.empty()) GTEST_SKIP() << "no JDK installed under /usr/lib/jvm";

  Json document = Json::object();
  document["jdk"] = Json::object();
  for (const auto& jdk : jdks) {
    const std::string name = jdk.home.filename().string();
    std::cout << "JDK " << jdk.home.string() << " (" << jdk.vendor << ", " << jdk.version << ")\n";
    catalog_.serve_file("/real/" + name + ".tar.gz",
                        package_jdk(jdk.home, files_ / (name + ".tar.gz")));
    document["jdk"][name] =
        entry(catalog_.url("/real/" + name + ".tar.gz"), jdk.version, "1", jdk.vendor);
  }
  document["jmeter"] = Json::object();
  document["jmeter"][kJMeter] = entry(catalog_.url("/jmeter.zip"), "5.6.3", "1", "");
  start(document);
  ASSERT_EQ(backend_->get("/initialize").status, 200);

  for (const auto& jdk : jdks) {
    const std::string name = jdk.home.filename().string();
    SCOPED_TRACE(jdk.home.string() + " " + jdk.version);
    Reply reply = create("Real " + name, name, kJMeter);
    ASSERT_EQ(reply.status, 200) << reply.text;
    const std::string id = reply.body["environment"]["env_id"];
    const Json jvm = read_json(env_dir(id) / "jvm.json");
    const fs::path java_home = wd() / jvm["java_home"].get<std::string>();
    const fs::path java = wd() / jvm["java_executable"].get<std::string>();
    EXPECT_EQ(java_home, wd() / "resources" / "jdk" / name / name);

    TempDir run_folder;
    ProcessOutput output = run_in(run_folder.path(), {java.string(), "-version"});
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;
    EXPECT_NE(output.standard_error.find("\"" + jdk.version + "\""), std::string::npos)
        << output.standard_error;

    // The defaults for this Java version, as the scripts write them, start
    // this JVM (pre-touching a heap of many GiB would take minutes).
    const auto major = get_java_version_from_jdk_info(Json{{"version", jdk.version}});
    const JvmConfig defaults = calculate_jvm_config(major);
    EXPECT_EQ(jvm["heap"], defaults.heap);
    EXPECT_EQ(jvm["gc_algo"], defaults.gc_algo);
    EXPECT_EQ(jvm["jvm_args"], defaults.jvm_args);
    std::vector<std::string> argv = {java.string()};
    for (const auto& option : split_options(
             JvmConfigService::normalize_memory_value(defaults.heap) + " " + defaults.gc_algo +
             " " + JvmConfigService::normalize_memory_value(defaults.jvm_args))) {
      argv.push_back(option);
    }
    argv.insert(argv.end(), {"-XX:-AlwaysPreTouch", "-version"});
    output = run_in(run_folder.path(), argv);
    EXPECT_EQ(output.exit_status, 0) << join(argv) << "\n"
                                     << output.standard_output << output.standard_error;

    // Launched through the start script with a small heap of the user's.
    reply = backend_->post_json(
        "/local/environments/" + id + "/jvm",
        Json::parse(R"({"jvm": {"heap": "-Xms64m -Xmx256m", "gc_algo": "-XX:+UseSerialGC"}})"));
    ASSERT_EQ(reply.status, 200) << reply.text;
    reply = launch(id);
    ASSERT_EQ(reply.status, 200) << reply.text;
    const std::string record = launch_record(env_dir(id) / "jmeter" / kJMeter / "bin",
                                             reply.body["launch_info"]["pid"].get<long>());
    EXPECT_EQ(record_value(record, "exit"), "0") << record;
    // The start script ran $JAVA_HOME/bin/java, JAVA_HOME coming from setenv.sh.
    EXPECT_EQ(fs::canonical(record_value(record, "java_home")), fs::canonical(java_home)) << record;
    EXPECT_NE(record.find(" version \"" + jdk.version + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("Max. Heap Size: 256.00M"), std::string::npos) << record;
    EXPECT_NE(record.find("-XX:MaxHeapSize=268435456 "), std::string::npos) << record;
    EXPECT_NE(record.find("-XX:+UseSerialGC"), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace vornelle
