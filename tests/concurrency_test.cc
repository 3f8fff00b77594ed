// Dozens of simultaneous mixed calls against one working directory: every
// file stays valid, no update is lost, and every answer is one the API gives
// for the call, whichever order the calls take. Also run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <latch>
#include <set>
#include <thread>

#include "core/logging.h"
#include "process_manager/process_manager.h"
#include "support/environment_fixture.h"
#include "support/raw_http.h"
#include "support/tree_snapshot.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Far beyond any honest call, even under ThreadSanitizer: a call still
// waiting then is stuck (a deadlock).
constexpr std::chrono::seconds kCallTimeout{120};

// One call of the storm.
struct Call {
  std::string method;
  std::string path;
  std::optional<Json> body;
  // Empty when the answer is one the call may get; else what is wrong.
  std::function<std::string(const Call&, const Reply&)> judge;
  Reply reply;
};

using Judge = std::function<std::string(const Call&, const Reply&)>;

// The text at body[outer][key] (body[key] without `outer`); empty when absent.
std::string text_at(const Json& body, const char* outer, const char* key) {
  const Json* place = &body;
  if (outer != nullptr) {
    if (!place->is_object() || !place->contains(outer)) return "";
    place = &(*place)[outer];
  }
  if (!place->is_object() || !place->contains(key) || !(*place)[key].is_string()) return "";
  return (*place)[key].get<std::string>();
}

// The answer, compact, for messages.
std::string shown(const Reply& reply) {
  return std::to_string(reply.status) + " " + reply.text.substr(0, 300);
}

std::string expect_success(const Reply& reply) {
  if (reply.status != 200) return "expected 200";
  if (reply.body.contains("result") && reply.body["result"] != "Success") return "no Success";
  return "";
}

// What a call on an environment that a simultaneous rename or deletion may
// have taken away can answer besides success.
std::string success_or_gone(const Call& call, const Reply& reply) {
  if (reply.status == 200) return expect_success(reply);
  if (call.method == "PUT") {
    // The update's answer for a missing environment.
    const std::string id = call.path.substr(call.path.rfind('/') + 1);
    if (reply.status == 500 &&
        text_at(reply.body, nullptr, "error") == "Environment update failed" &&
        text_at(reply.body, nullptr, "message") ==
            "Config file for environment " + id + " does not exist") {
      return "";
    }
    return "expected 200 or the missing-environment 500";
  }
  if (reply.status == 404 && text_at(reply.body, nullptr, "error") == "Environment not found")
    return "";
  return "expected 200 or 404 Environment not found";
}

class ConcurrencyTest : public EnvironmentFixture {
 protected:
  void TearDown() override {
    // The stand-in launchers write into their bin folders: let them end
    // before the folders go.
    for (const auto& id : launched_) {
      for (const auto& process : registered_processes(id)) process->wait();
    }
  }

  // Through a bare client: the HTTP library's own client, shared by threads,
  // trips ThreadSanitizer on its lazily built regular expressions.
  Reply send(const Call& call) {
    const std::string body = call.body ? call.body->dump() : "";
    std::string request = call.method + " " + call.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (call.body) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    const RawReply raw = raw_http(backend_->port(), request + body, kCallTimeout);
    Reply reply;
    if (raw.outcome != RawReply::kAnswered) {
      // Printed at once: a deadlocked server never lets the test end.
      std::cerr << "no answer to " << call.method << " " << call.path << ": "
                << outcome_name(raw.outcome) << std::endl;
      return reply;
    }
    reply.status = raw.status;
    reply.text = raw.body;
    reply.body = Json::parse(reply.text, nullptr, false);
    if (reply.body.is_discarded()) reply.body = nullptr;
    return reply;
  }

  void add(std::string method, std::string path, std::optional<Json> body, Judge judge) {
    calls_.push_back({std::move(method), std::move(path), std::move(body), std::move(judge), {}});
  }

  // Sends every call added at once, each from a thread of its own released
  // together, and checks each answer.
  void storm() {
    std::latch start(static_cast<std::ptrdiff_t>(calls_.size()));
    std::vector<std::thread> threads;
    for (auto& call : calls_) {
      threads.emplace_back([&, c = &call] {
        start.arrive_and_wait();
        c->reply = send(*c);
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& call : calls_) {
      EXPECT_EQ(call.judge(call, call.reply), "")
          << call.method << " " << call.path << " " << (call.body ? call.body->dump() : "")
          << " -> " << shown(call.reply);
    }
  }

  // The answers to the calls of that method and path, in the order added.
  std::vector<const Reply*> answers(const std::string& method, const std::string& path) const {
    std::vector<const Reply*> out;
    for (const auto& call : calls_) {
      if (call.method == method && call.path == path) out.push_back(&call.reply);
    }
    return out;
  }

  std::set<std::string> environment_folders() const {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(wd() / "environments")) {
      ids.insert(entry.path().filename().string());
    }
    return ids;
  }

  std::vector<Call> calls_;
  std::set<std::string> launched_;
};

const Judge must_succeed = [](const Call&, const Reply& reply) { return expect_success(reply); };
const Judge may_be_gone = success_or_gone;

Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json out = Json::object();
  for (const auto& [key, value] : members) out[key] = value;
  return out;
}

TEST_F(ConcurrencyTest, MixedCallsOnOneWorkingDirectoryKeepEveryChange) {
  prepare_resources();
  // Environments for the calls below, made one after another.
  std::vector<std::string> settings, renamed, collide, doomed, launch;
  for (int i = 0; i < 6; ++i) settings.push_back(create_ok("Settings " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) renamed.push_back(create_ok("Rename " + std::to_string(i)));
  for (int i = 0; i < 2; ++i) collide.push_back(create_ok("Collide " + std::to_string(i)));
  for (int i = 0; i < 3; ++i) doomed.push_back(create_ok("Doomed " + std::to_string(i)));
  for (int i = 0; i < 2; ++i) launch.push_back(create_ok("Launch " + std::to_string(i)));
  const std::string to_twin = create_ok("Becomes Twin");
  const std::string switch_jdk = create_ok("Switch JDK");
  const std::string switch_jmeter = create_ok("Switch JMeter");
  const std::string switch_both = create_ok("Switch Both");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(catalog_->requests("/jdk17.tar.gz"), 1);
  ASSERT_EQ(catalog_->requests("/jmeter.zip"), 1);

  const std::string env = "/local/environments/";

  // Six creations with one display name, and a rename to that name.
  for (int i = 0; i < 6; ++i) {
    add("POST", "/local/environments",
        object({{"jdk_id", kJdk17}, {"jmeter_id", kJMeter}, {"env_name", "Twin"}}), must_succeed);
  }
  add("PUT", env + to_twin, object({{"env_name", "Twin"}}), must_succeed);
  // Two creations that both need a JDK not yet extracted, and a third one
  // that shares its JDK with two switches.
  for (int i = 0; i < 2; ++i) {
    add("POST", "/local/environments",
        object({{"jdk_id", kJdk21}, {"jmeter_id", kJMeter}, {"env_name", "Fresh"}}), must_succeed);
  }
  add("POST", "/local/environments",
      object({{"jdk_id", kJdk8}, {"jmeter_id", kJMeter}, {"env_name", "Eight"}}), must_succeed);

  // Each of the three JVM keys set by a call of its own on each environment:
  // every value must survive the others' read-modify-writes.
  const auto heap = [](size_t i) {
    return "-Xms" + std::to_string(256 + i) + "m -Xmx" + std::to_string(512 + i) + "m";
  };
  const auto gc = [](size_t i) {
    return "-XX:+UseG1GC -XX:MaxGCPauseMillis=" + std::to_string(100 + i);
  };
  const auto args = [](size_t i) { return "-Dstress.environment=" + std::to_string(i); };
  for (size_t i = 0; i < settings.size(); ++i) {
    const std::string path = env + settings[i] + "/jvm";
    add("POST", path, object({{"jvm", object({{"heap", heap(i)}})}}), must_succeed);
    add("POST", path, object({{"jvm", object({{"gc_algo", gc(i)}})}}), must_succeed);
    add("POST", path, object({{"jvm", object({{"jvm_args", args(i)}})}}), must_succeed);
    add("PUT", env + settings[i], object({{"description", "settings " + std::to_string(i)}}),
        must_succeed);
  }

  // A rename racing a description change and a JVM change of the same
  // environment: whichever runs first, a change that was answered Success
  // must be found under the new id.
  for (size_t i = 0; i < renamed.size(); ++i) {
    add("PUT", env + renamed[i], object({{"env_name", "Moved " + std::to_string(i)}}),
        must_succeed);
    add("PUT", env + renamed[i], object({{"description", "moved " + std::to_string(i)}}),
        may_be_gone);
    add("POST", env + renamed[i] + "/jvm", object({{"jvm", object({{"heap", heap(50 + i)}})}}),
        may_be_gone);
  }
  // Two renames to one name.
  for (const auto& id : collide) {
    add("PUT", env + id, object({{"env_name", "Collision"}}), must_succeed);
  }

  // JDK and JMeter switches, with details and a launch on the way.
  add("PUT", env + switch_jdk, object({{"jdk_id", kJdk8}}), must_succeed);
  add("PUT", env + switch_jmeter, object({{"jmeter_id", kJMeterOther}}), must_succeed);
  add("PUT", env + switch_both, object({{"jdk_id", kJdk8}, {"jmeter_id", kJMeterOther}}),
      must_succeed);
  for (const auto& id : {switch_jdk, switch_jmeter, switch_both}) {
    add("GET", env + id, std::nullopt, must_succeed);
  }
  // (Not during a JMeter switch: the launched program writes into the bundle
  // that the switch removes, and the operating system decides which wins.)
  add("POST", env + switch_jdk + "/launch", std::nullopt, must_succeed);
  launched_.insert(switch_jdk);

  // Deletions twice over, racing details and settings. (A launch would race
  // them too, but a launched program that writes into the folder while it
  // is removed makes the deletion fail, as the operating system decides.)
  for (const auto& id : doomed) {
    add("DELETE", env + id, std::nullopt, may_be_gone);
    add("DELETE", env + id, std::nullopt, may_be_gone);
    add("GET", env + id, std::nullopt, may_be_gone);
    add("POST", env + id + "/jvm", object({{"jvm", object({{"heap", heap(90)}})}}), may_be_gone);
  }

  // Launches, listings and reads all along.
  for (const auto& id : launch) {
    for (int i = 0; i < 2; ++i) add("POST", env + id + "/launch", std::nullopt, must_succeed);
    launched_.insert(id);
  }
  const auto listing = [](const Call&, const Reply& reply) {
    if (reply.status != 200) return std::string("expected 200");
    if (!reply.body["environments"].is_array()) return std::string("no list");
    for (const auto& item : reply.body["environments"]) {
      if (!item.is_object() || !item["env_id"].is_string() || !item.contains("structure")) {
        return "bad item " + item.dump();
      }
    }
    return std::string();
  };
  for (int i = 0; i < 8; ++i) add("GET", "/local/environments", std::nullopt, listing);
  for (const char* path :
       {"/local/resources", "/health", "/local/environments/default-jvm-config"}) {
    add("GET", path, std::nullopt, must_succeed);
  }

  log::Capture capture;
  storm();

  std::set<std::string> twins, fresh;
  for (const auto* reply : answers("POST", "/local/environments")) {
    const std::string id = text_at(reply->body, "environment", "env_id");
    const std::string name = text_at(reply->body, "environment", "env_name");
    if (name == "Twin") twins.insert(id);
    if (name == "Fresh") fresh.insert(id);
  }
  twins.insert(text_at(answers("PUT", env + to_twin).front()->body, nullptr, "env_id"));
  EXPECT_EQ(twins, (std::set<std::string>{"twin", "twin-1", "twin-2", "twin-3", "twin-4", "twin-5",
                                          "twin-6"}));
  EXPECT_EQ(fresh, (std::set<std::string>{"fresh", "fresh-1"}));
  std::set<std::string> collided;
  for (const auto& id : collide) {
    collided.insert(text_at(answers("PUT", env + id).front()->body, nullptr, "env_id"));
  }
  EXPECT_EQ(collided, (std::set<std::string>{"collision", "collision-1"}));
  for (const auto& id : doomed) {
    const auto deletions = answers("DELETE", env + id);
    EXPECT_EQ(deletions[0]->status + deletions[1]->status, 200 + 404) << id;
  }

  // The working directory afterwards.
  EXPECT_EQ(broken_json_files(wd()), std::vector<std::string>{});
  for (const auto& entry : fs::recursive_directory_iterator(wd())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.find(".tmp") != std::string::npos ||
                 name.find(".downloading") != std::string::npos || name.rfind(".staging-", 0) == 0)
        << "left behind: " << entry.path();
  }
  std::set<std::string> expected_ids = twins;
  expected_ids.insert(fresh.begin(), fresh.end());
  expected_ids.insert(collided.begin(), collided.end());
  expected_ids.insert(settings.begin(), settings.end());
  expected_ids.insert(launch.begin(), launch.end());
  for (const auto& id : {switch_jdk, switch_jmeter, switch_both, std::string("eight")}) {
    expected_ids.insert(id);
  }
  for (size_t i = 0; i < renamed.size(); ++i) expected_ids.insert("moved-" + std::to_string(i));
  EXPECT_EQ(environment_folders(), expected_ids);
  std::set<std::string> listed;
  const Reply final_listing = backend_->get("/local/environments");
  EXPECT_EQ(final_listing.status, 200) << final_listing.text;
  for (const auto& item : final_listing.body["environments"]) {
    listed.insert(item["env_id"].get<std::string>());
  }
  EXPECT_EQ(listed, expected_ids);
  for (const auto& id : environment_folders()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_json(env_dir(id) / "config.json")["env_id"], id);
    EXPECT_TRUE(fs::is_regular_file(env_dir(id) / "jvm.json"));
  }

  // No update lost.
  for (size_t i = 0; i < settings.size(); ++i) {
    SCOPED_TRACE(settings[i]);
    const Json jvm = read_json(env_dir(settings[i]) / "jvm.json");
    EXPECT_EQ(jvm["heap"], heap(i));
    EXPECT_EQ(jvm["gc_algo"], gc(i));
    EXPECT_EQ(jvm["jvm_args"], args(i));
    EXPECT_EQ(read_json(env_dir(settings[i]) / "config.json")["description"],
              "settings " + std::to_string(i));
    // The scripts hold the last values written.
    const std::string script = read_file(bin_dir(settings[i]) / "setenv.sh");
    for (const std::string& value : {heap(i), gc(i), args(i)}) {
      EXPECT_NE(script.find("'" + value + "'"), std::string::npos) << value << "\n" << script;
    }
  }
  for (size_t i = 0; i < renamed.size(); ++i) {
    const std::string id = "moved-" + std::to_string(i);
    SCOPED_TRACE(id);
    const Json config = read_json(env_dir(id) / "config.json");
    EXPECT_EQ(config["env_name"], "Moved " + std::to_string(i));
    if (answers("PUT", env + renamed[i])[1]->status == 200) {
      EXPECT_EQ(config["description"], "moved " + std::to_string(i));
    }
    if (answers("POST", env + renamed[i] + "/jvm").front()->status == 200) {
      EXPECT_EQ(read_json(env_dir(id) / "jvm.json")["heap"], heap(50 + i));
    }
  }

  // Every switch landed, each resource was fetched once, and the registry
  // kept every registration made at the same time.
  for (const auto& id : {switch_jdk, switch_both}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_json(env_dir(id) / "config.json")["jdk_id"], kJdk8);
    EXPECT_EQ(read_json(env_dir(id) / "jvm.json")["java_home"],
              "resources/jdk/" + std::string(kJdk8) + "/jdk8u392-b08");
  }
  for (const auto& id : {switch_jmeter, switch_both}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(read_json(env_dir(id) / "config.json")["bundle_id"], kJMeterOther);
    EXPECT_TRUE(fs::is_regular_file(env_dir(id) / "jmeter/apache-jmeter-5.6.2/bin/setenv.sh"));
  }
  EXPECT_EQ(catalog_->requests("/jdk17.tar.gz"), 1);
  EXPECT_EQ(catalog_->requests("/jdk21.tar.gz"), 1);
  EXPECT_EQ(catalog_->requests("/jdk8.tar.gz"), 1);
  EXPECT_EQ(catalog_->requests("/jmeter.zip"), 1);
  EXPECT_EQ(catalog_->requests("/jmeter-5.6.2.zip"), 1);
  const Json registry = read_json(wd() / "resources" / "local_resources.json");
  for (const char* id : {kJdk17, kJdk21, kJdk8}) EXPECT_TRUE(registry["jdk"].contains(id)) << id;
  for (const char* id : {kJMeter, kJMeterOther}) {
    EXPECT_TRUE(registry["jmeter"].contains(id)) << id;
  }
  for (const char* id : {kJdk17, kJdk21, kJdk8}) {
    std::vector<std::string> builds;
    for (const auto& entry : fs::directory_iterator(wd() / "resources" / "jdk" / id)) {
      builds.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(builds.size(), 1u) << id;
  }

  // Nothing failed inside the server without answering as the API says.
  EXPECT_EQ(capture.messages("middleware.exception_handler", "ERROR"), std::vector<std::string>{});
}

// Listings and details while environments go away under them: an environment
// is listed until its folder is gone, and a file that vanishes between being
// found and being read is a missing file, never a failed call.
TEST_F(ConcurrencyTest, ReadsRideThroughDeletionsAndRenames) {
  prepare_resources();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(create_ok("Short Lived " + std::to_string(i)));
  ASSERT_FALSE(HasFailure());
  const std::string env = "/local/environments/";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i % 2 == 0) {
      add("DELETE", env + ids[i], std::nullopt, may_be_gone);
    } else {
      add("PUT", env + ids[i], object({{"env_name", "Elsewhere " + std::to_string(i)}}),
          may_be_gone);
    }
    for (int j = 0; j < 10; ++j) {
      add("GET", env + ids[i], std::nullopt, may_be_gone);
      add("GET", "/local/environments", std::nullopt,
          [](const Call&, const Reply& reply) { return expect_success(reply); });
    }
  }
  storm();
}

// More simultaneous connections than a small listen backlog holds: each is
// answered, none reset or left waiting for retransmissions.
TEST_F(ConcurrencyTest, BurstOfConnectionsIsAnsweredWhole) {
  for (int i = 0; i < 100; ++i) {
    add("GET", i % 2 ? "/health" : "/local/environments", std::nullopt, must_succeed);
    add("POST", "/local/environments/nowhere/jvm", object({{"jvm", object({{"heap", "-Xmx1g"}})}}),
        [](const Call&, const Reply& reply) { return reply.status == 404 ? "" : "expected 404"; });
  }
  storm();
}

}  // namespace
}  // namespace vornelle
