// POST /local/environments/<env_id>/launch with a stand-in jmeter.sh that
// records how it was started.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "core/timestamp.h"
#include "process_manager/process_manager.h"
#include "support/environment_fixture.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The key=value lines the stand-in wrote, waiting for it to finish.
std::map<std::string, std::string> launch_record(const fs::path& bin, long pid) {
  const fs::path file = bin / ("launch-" + std::to_string(pid) + ".txt");
  // The script keeps running after the reply returns, so this polls every 10 ms and gives up after
  // 1000 tries, about ten seconds. After that, read_file is reached even if the file is still
  // absent.
  for (int i = 0; i < 1000 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::map<std::string, std::string> values;
  std::istringstream lines(read_file(file));
  for (std::string line; std::getline(lines, line);) {
    // Only the first '=' splits a line, so "cwd=/a=b" gives key cwd and value /a=b. Lines without
    // '=' are skipped, and a repeated key keeps its last value.
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

class LaunchTest : public EnvironmentFixture {
 protected:
  Reply launch(const std::string& env_id) {
    // env_id is joined into the route as it stands, which is how the failure test sends "..".
    return backend_->post("/local/environments/" + env_id + "/launch", "");
  }
};

// Launching the same environment twice must answer the same launch_info each time and start two
// distinct processes, which the registry keeps in launch order.
TEST_F(LaunchTest, StartsTheScriptInItsBinFolderInANewSessionTwice) {
  prepare_resources();
  const std::string id = create_ok("Launch Me");
  const fs::path java_home = wd() / "resources" / "jdk" / kJdk17 / "jdk-17.0.9+9";
  std::vector<long> pids;
  for (int i = 0; i < 2; ++i) {
    const Reply reply = launch(id);
    ASSERT_EQ(reply.status, 200) << reply.text;
    EXPECT_EQ(reply.body["result"], "Success");
    const Json& info = reply.body["launch_info"];
    EXPECT_EQ(info["java_home"], java_home.string());
    // jmeter_home is the folder above bin, which is where jmeter.sh lives.
    EXPECT_EQ(info["jmeter_home"], bin_dir(id).parent_path().string());
    EXPECT_EQ(info["jvm_args"], Json::array());
    EXPECT_EQ(info["message"], "JMeter launched successfully for environment " + id);
    EXPECT_EQ(info["environment"], id);
    EXPECT_TRUE(is_timestamp(info["timestamp"].get<std::string>()));
    const long pid = info["pid"];
    pids.push_back(pid);
    const auto record = launch_record(bin_dir(id), pid);
    // An args value of 0 means the script was started with no arguments.
    EXPECT_EQ(record.at("args"), "0");
    EXPECT_EQ(record.at("cwd"), bin_dir(id).string());
    EXPECT_EQ(record.at("java_home"), java_home.string());
    // A process's session id equals its pid only when it leads that session, so this check shows
    // that each launch opened a new session.
    EXPECT_EQ(record.at("sid"), std::to_string(pid));  // leader of its own session
  }
  // There must be exactly two registrations, in launch order, matching the pids the replies gave.
  const auto processes = registered_processes(id);
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0]->pid(), pids[0]);
  EXPECT_EQ(processes[1]->pid(), pids[1]);
  // Finished processes are reaped.
  EXPECT_EQ(processes[0]->wait(), 0);
  EXPECT_EQ(processes[1]->wait(), 0);
}

// Every failing launch answers 404 with its cause as message text, and none of them registers a
// process.
TEST_F(LaunchTest, FailuresAnswerNotFoundWithTheirText) {
  prepare_resources();
  const std::string id = create_ok("Broken");
  const fs::path env = env_dir(id);

  // ".." is not rejected as input: it is joined under environments without normalising and
  // reported as a missing directory.
  Reply reply = launch("..");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["message"],
            "Environment directory not found: " + (wd() / "environments" / "..").string());
  reply = launch("nope");
  EXPECT_EQ(reply.body["message"],
            "Environment directory not found: " + (wd() / "environments" / "nope").string());

  // jmeter.sh missing while jmeter.bat stays: the bin folder is found, the
  // script is not.
  fs::rename(bin_dir(id) / "jmeter.sh", env / "jmeter.sh.away");
  // The script now sits in the environment folder instead of bin, so the bin folder is still found
  // and only the script lookup fails.
  reply = launch(id);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body["error"], "Environment not found");
  EXPECT_EQ(reply.body["message"], "JMeter script not found: " + (bin_dir(id) / "jmeter.sh").string());
  fs::rename(env / "jmeter.sh.away", bin_dir(id) / "jmeter.sh");

  // config.json broken: wrapped; jvm.json broken: its own text.
  const std::string config = read_file(env / "config.json");
  write_file(env / "config.json", "{oops");
  reply = launch(id);
  // rfind(prefix, 0) == 0 tests that the message starts with the prefix; the parser's wording
  // after the prefix is not pinned down.
  EXPECT_EQ(reply.body["message"].get<std::string>().rfind("Failed to launch JMeter: ", 0), 0u);
  write_file(env / "config.json", config);

  const std::string jvm = read_file(env / "jvm.json");
  write_file(env / "jvm.json", "{oops");
  reply = launch(id);
  EXPECT_EQ(reply.status, 404);
  // Unlike a broken config.json, a broken jvm.json gives the parser's own message, unwrapped.
  EXPECT_EQ(reply.body["message"].get<std::string>().rfind("parse error", 0), 0u)
      << reply.body["message"];

  // Without jvm.json the Java folder is {env}/jvm, which does not exist.
  fs::remove(env / "jvm.json");
  reply = launch(id);
  EXPECT_EQ(reply.body["message"],
            "Java executable not found. Checked jvm.json and jvm_dir: " + (env / "jvm").string());
  write_file(env / "jvm.json", jvm);

  // A Java home that no longer exists.
  fs::remove_all(wd() / "resources" / "jdk" / kJdk17);
  reply = launch(id);
  EXPECT_EQ(reply.body["message"],
            "Java executable not found. Checked jvm.json and jvm_dir: " +
                (wd() / "resources" / "jdk" / kJdk17 / "jdk-17.0.9+9").string());
  EXPECT_TRUE(registered_processes(id).empty());
}

}  // namespace
}  // namespace vornelle
