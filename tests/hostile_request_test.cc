// Hostile requests against the running server: a table of known dangerous
// calls, then a bounded random client. The server must never crash or hang,
// must answer every call with JSON, may fail only with the error titles the
// API names, and must never write outside its working directory.
//
// The random client runs with a fixed seed, printed; VORNELLE_FUZZ_SEED picks
// another one (to explore, or to replay a run) and VORNELLE_FUZZ_REQUESTS
// changes the number of calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <tuple>

#include "core/logging.h"
#include "process_manager/process_manager.h"
#include "support/environment_fixture.h"
#include "support/raw_http.h"
#include "support/tree_snapshot.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using std::chrono::milliseconds;

// Long enough for the slowest honest call (a creation that downloads and
// extracts, under sanitizers); a server that hangs exceeds it.
constexpr milliseconds kRequestTimeout{30000};

// Titles of every 5xx answer the API gives.
const std::set<std::string> kServerErrorTitles = {
    "Internal server error",
    "Operation failed",
    "System configuration error",
    "Environment creation failed",
    "Environment update failed",
    "Failed to list environments",
    "Failed to get environment",
    "Environment deletion failed",
    "JVM configuration update failed",
    "Failed to get default JVM configuration",
    "Failed to fetch remote resources",
};

// Titles of every 4xx answer.
const std::set<std::string> kClientErrorTitles = {
    "Validation error",
    "Resource not found",
    "Permission denied",
    "Endpoint not found",
    "Environment not found",
    "Missing required parameters",
    "Environment creation failed",
    "Invalid request structure",
    "No JVM configuration provided",
    "Invalid JVM configuration key",
    "Forbidden",
};

// The bytes of a request, for messages: printable as is, others escaped.
std::string printable(const std::string& bytes, size_t limit = 400) {
  std::string out;
  for (const char c : bytes.substr(0, limit)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    }
  }
  if (bytes.size() > limit) out += "...(" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

struct RawRequest {
  std::string method;
  std::string target;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  std::vector<std::string> extra_headers;
  std::string host = "127.0.0.1";  // empty: no Host header
  bool chunked = false;

  std::string text() const {
    std::string out = method + " " + target + " HTTP/1.1\r\n";
    if (!host.empty()) out += "Host: " + host + "\r\n";
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    for (const auto& header : extra_headers) out += header + "\r\n";
    out += "Connection: close\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 1000) {
        const std::string piece = body.substr(at, 1000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        out += std::string(size) + "\r\n" + piece + "\r\n";
      }
      out += "0\r\n\r\n";
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      // Without a length the HTTP layer waits for a body until its read
      // time-out, as browsers never make it do.
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      out += "\r\n";
    }
    return out;
  }
};

RawRequest call(std::string method, std::string target, std::string content_type = "",
                std::string body = "") {
  RawRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.content_type = std::move(content_type);
  request.body = std::move(body);
  return request;
}

std::string nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  text.reserve(levels * (open.size() + close.size()) + inner.size());
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Empty when the answer is one the API gives; else what is wrong with it.
std::string judge(const RawRequest& request, const RawReply& reply) {
  if (reply.outcome != RawReply::kAnswered) {
    return std::string("no answer: ") + outcome_name(reply.outcome);
  }
  const std::set<int> statuses = {200, 400, 403, 404, 500};
  if (statuses.count(reply.status) == 0) return "status " + std::to_string(reply.status);
  if (request.method == "HEAD") return "";
  // A preflight answer carries only its headers.
  if (request.method == "OPTIONS" && reply.status == 200 && reply.body.empty()) return "";
  const Json body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded()) return "answer is not JSON";
  if (!body.is_object()) return "answer is not a JSON object";
  if (reply.status == 200) return "";
  if (reply.status == 500 && body.value("status", "") == "error" && body.contains("message") &&
      request.target.rfind("/initialize", 0) == 0) {
    return "";
  }
  const std::string title = body.value("error", "");
  const auto& titles = reply.status >= 500 ? kServerErrorTitles : kClientErrorTitles;
  if (titles.count(title) == 0) return "unknown error title '" + title + "'";
  if (!body.contains("message") || !body["message"].is_string()) return "no message";
  return "";
}

class HostileRequestTest : public EnvironmentFixture {
 protected:
  void SetUp() override {
    prepare_resources();
    victim_ = create_ok("Victim");
    home_before_ = snapshot_tree(backend_->home(), {wd()});
    files_before_ = snapshot_tree(files_.path());
  }

  void TearDown() override {
    log::set_stderr_enabled(true);
    // The stand-in launchers write into their bin folders: let them end
    // before the folders go.
    for (const auto& id : launched_) {
      for (const auto& process : registered_processes(id)) process->wait();
    }
  }

  RawReply send(const RawRequest& request) {
    return raw_http(backend_->port(), request.text(), kRequestTimeout, request.method == "HEAD");
  }

  // What must hold after any number of hostile calls.
  void expect_sound_state() {
    const Reply health = backend_->get("/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body["status"], "healthy");
    EXPECT_EQ(snapshot_difference(home_before_, snapshot_tree(backend_->home(), {wd()})), "")
        << "written outside the working directory";
    EXPECT_EQ(snapshot_difference(files_before_, snapshot_tree(files_.path())), "");
    EXPECT_TRUE(fs::is_regular_file(env_dir(victim_) / "config.json"))
        << "an environment no call named went away";
    EXPECT_EQ(links_leading_outside(wd()), std::vector<fs::path>{});
    EXPECT_EQ(broken_json_files(wd()), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(wd())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "resources" || name == "environments") << name;
    }
    for (const auto& entry : fs::directory_iterator(wd() / "environments")) {
      EXPECT_FALSE(entry.is_symlink()) << entry.path();
      EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
  }

  std::string victim_;
  std::set<std::string> launched_;
  std::map<std::string, std::string> home_before_;
  std::map<std::string, std::string> files_before_;
};

TEST_F(HostileRequestTest, KnownDangerousCallsAreRefusedCleanly) {
  const std::string deep_array = nested(100000, "[", "", "]");
  const std::string deep_object = nested(100000, "{\"a\":", "0", "}");
  const std::string env = "/local/environments/";
  struct Case {
    RawRequest request;
    int status;
    std::string error;
    std::string message;  // empty: not checked
  };
  const std::vector<Case> cases = {
      // A NUL ends a path for the operating system: "..%00x" would be the
      // working directory, "victim%00x" the victim.
      {call("DELETE", env + "..%00x"), 404, "Environment not found",
       "Environment with id " + std::string("..\0x", 4) + " does not exist"},
      {call("DELETE", env + victim_ + "%00x"), 404, "Environment not found", ""},
      {call("GET", env + victim_ + "%00x"), 404, "Environment not found", ""},
      {call("PUT", env + "..%00x", "application/json", R"({"env_name": "Taken Over"})"), 500,
       "Environment update failed",
       "Config file for environment " + std::string("..\0x", 4) + " does not exist"},
      {call("POST", env + "..%00x/jvm", "application/json", R"({"jvm": {"heap": "-Xmx1g"}})"), 404,
       "Environment not found", "Environment not found"},
      {call("POST", env + "..%00x/launch"), 404, "Environment not found", ""},
      {call("DELETE", env + "%2E%2E"), 404, "Environment not found",
       "Environment with id .. does not exist"},
      {call("DELETE", env + "..%2F..%2Fresources"), 404, "Endpoint not found", ""},
      {call("GET", "/local/%2e%2e/environments"), 404, "Endpoint not found", ""},
      // Nesting that would overflow a request thread's stack when copied or
      // printed is refused as a body that does not parse.
      {call("PUT", env + victim_, "application/json", deep_array), 500, "Internal server error",
       "Bad Request: Failed to decode JSON object: parse error: nested deeper than 512 levels"},
      {call("POST", env + victim_ + "/jvm", "application/json",
            "{\"jvm\": {\"heap\": " + deep_array + "}}"),
       500, "Internal server error", ""},
      {call("POST", "/local/environments", "application/json", "{\"jdk_id\": " + deep_object + "}"),
       500, "Internal server error", ""},
      {call("PUT", env + victim_, "application/json", "{\"env_name\": " + deep_object + "}"), 500,
       "Internal server error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.request.method + " " + c.request.target, 100));
    const RawReply reply = send(c.request);
    ASSERT_EQ(reply.outcome, RawReply::kAnswered) << outcome_name(reply.outcome);
    EXPECT_EQ(judge(c.request, reply), "");
    EXPECT_EQ(reply.status, c.status) << reply.body;
    const Json body = Json::parse(reply.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), c.error) << reply.body;
    if (!c.message.empty()) {
      EXPECT_EQ(body.value("message", ""), c.message);
    }
  }
  expect_sound_state();
  EXPECT_EQ(read_json(env_dir(victim_) / "config.json")["env_name"], "Victim");
}

// ---- the random client ----

class RequestGenerator {
 public:
  RequestGenerator(uint64_t seed, std::vector<std::string> ids)
      : rng_(seed), ids_(std::move(ids)) {}

  void set_known_ids(std::vector<std::string> ids) { ids_ = std::move(ids); }

  RawRequest next() {
    RawRequest request;
    // Mostly the method the path is served with, so that calls get past
    // routing into the handlers; sometimes any method at all.
    std::tie(request.method, request.target) = endpoint();
    if (chance(0.15)) request.method = method();
    if (chance(0.3)) request.target += "?" + query();
    if (request.method == "POST" || request.method == "PUT" || chance(0.05)) {
      request.content_type = chance(0.7) ? "application/json" : content_type();
      request.body = body(request.target);
      request.chunked = chance(0.05);
    } else if (chance(0.05)) {
      request.content_type = content_type();
    }
    const double host = uniform();
    if (host < 0.04) {
      request.host = pick<std::string>({"evil.example", "127.0.0.1.nip.io:80", "[::2]"});
    } else if (host < 0.08) {
      request.host.clear();
    } else if (host < 0.2) {
      request.host = pick<std::string>({"localhost", "LOCALHOST:5001", "[::1]:1", "127.0.0.1:1"});
    }
    if (request.method == "OPTIONS" || chance(0.1)) {
      request.extra_headers.push_back("Origin: http://page.example");
      request.extra_headers.push_back("Access-Control-Request-Method: " + method());
    }
    if (chance(0.03)) request.extra_headers.push_back("X-Junk: " + junk(200, false));
    return request;
  }

 private:
  bool chance(double p) { return uniform() < p; }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <typename T>
  T pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // Bytes that fit in a request target or header when `line_safe`, else any.
  std::string junk(size_t max_size, bool any_byte) {
    std::string out(below(max_size + 1), '\0');
    for (char& c : out) {
      c = any_byte ? static_cast<char>(below(256))
                   : static_cast<char>(pick<int>({'a',  'Z',  '0',  '.',  '-',  '_', '~', '%',
                                                  0x80, 0xc3, 0xa9, 0xff, 0xfe, '!', '$', '\'',
                                                  '(',  '*',  '+',  ',',  ';',  '=', ':', '@'}));
    }
    return out;
  }

  std::string method() {
    const double p = uniform();
    if (p < 0.3) return "GET";
    if (p < 0.55) return "POST";
    if (p < 0.7) return "PUT";
    if (p < 0.8) return "DELETE";
    if (p < 0.85) return "OPTIONS";
    return pick<std::string>({"PATCH", "HEAD", "TRACE", "CONNECT", "FOO", "get", "PROPFIND",
                              "M-SEARCH", std::string(300, 'X'), "DELETE\x01"});
  }

  std::string env_id() {
    const double p = uniform();
    if (p < 0.55 && !ids_.empty()) return pick(ids_);
    return pick<std::string>({"..",
                              ".",
                              "%2E%2E",
                              "%2e%2E%2f..",
                              "..%00",
                              "%00",
                              "a%2Fb",
                              "%FF%FE",
                              "\xff\xfe",
                              "%C0%AE%C0%AE",
                              "default-jvm-config",
                              std::string(300, 'a'),
                              std::string(5000, 'b'),
                              "%25",
                              "a%20b",
                              "con",
                              "nul",
                              "~",
                              "$HOME",
                              "%2A",
                              "..%5C..%5Cx",
                              "new-env",
                              "%F0%9F%92%A9",
                              junk(40, false)});
  }

  std::pair<std::string, std::string> endpoint() {
    const std::string env = "/local/environments/";
    const double p = uniform();
    if (p < 0.04) return {"GET", "/health"};
    if (p < 0.06) return {"GET", "/initialize"};
    if (p < 0.09) return {"GET", "/local/resources"};
    if (p < 0.11) return {"GET", "/remote/resources"};
    if (p < 0.17) return {"GET", "/local/environments"};
    if (p < 0.27) return {"POST", "/local/environments"};
    if (p < 0.3) return {"GET", env + "default-jvm-config"};
    if (p < 0.37) return {"GET", env + env_id()};
    if (p < 0.47) return {"PUT", env + env_id()};
    if (p < 0.52) return {"DELETE", env + env_id()};
    if (p < 0.65) return {"POST", env + env_id() + "/jvm"};
    if (p < 0.7) return {"POST", env + env_id() + "/launch"};
    if (p < 0.72) return {"OPTIONS", env + env_id()};
    std::string path = pick<std::string>(
        {"/", "", "*", "//", "/health/", "/health//x", "/%2e%2e/%2e%2e/etc/passwd",
         "/../../etc/passwd", "/local/%2E%2E/resources", "http://127.0.0.1/health",
         "/local/environments/a/b/c", "/local/environments//jvm", "/local/environments/x/jvm/",
         "/" + std::string(9000, 'p'), "/%", "/%zz", "/\x7f", "/local/environments/%2F",
         env + env_id() + "/" + env_id()});
    if (chance(0.5)) path += "/" + junk(60, false);
    if (chance(0.05)) path += "/";
    return {method(), path};
  }

  std::string query() {
    std::string out;
    const size_t pairs = 1 + below(4);
    for (size_t i = 0; i < pairs; ++i) {
      if (i > 0) out += pick<std::string>({"&", ";", "&&"});
      out += pick<std::string>({"unfiltered", "jdk_id", "jdk", "jmeter", "env_name", "description",
                                "%ZZ", "%00", "a[]", junk(20, false)});
      if (chance(0.9)) {
        out += "=" +
               pick<std::string>({"true", "TRUE", "1", kJdk17, kJdk8, kJMeter, "..%2F..", "%00",
                                  "Name%20%C3%A9", "%FF", std::string(3000, 'q'), junk(30, false)});
      }
    }
    return out;
  }

  std::string content_type() {
    return pick<std::string>(
        {"application/json", "application/json", "application/json",
         "application/json; charset=utf-8", "APPLICATION/JSON", "application/merge-patch+json",
         "text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=xyz",
         "application/", junk(30, false)});
  }

  Json value(int depth) {
    const double p = uniform();
    if (p < 0.35) return text();
    if (p < 0.45) return pick<Json>({Json(nullptr), Json(true), Json(false)});
    if (p < 0.55) return pick<Json>({Json(0), Json(-1), Json(1e308), Json(4.5), Json(UINT64_MAX)});
    if (depth > 3) return text();
    if (p < 0.75) {
      Json array = Json::array();
      for (size_t i = below(4); i > 0; --i) array.push_back(value(depth + 1));
      return array;
    }
    return object(depth + 1);
  }

  Json text() {
    return pick<Json>({kJdk17,
                       kJdk8,
                       kJdk21,
                       kJdkMac,
                       kJMeter,
                       kJMeterOther,
                       "none",
                       "",
                       "   ",
                       "-Xms1g -Xmx1g",
                       "-XX:+UseG1GC",
                       "../../x",
                       std::string("a\0b", 3),
                       "Ünïcödé Ñame",
                       "$(touch /tmp/pwned)",
                       "'; rm -rf ~ #",
                       "%COMSPEC%",
                       std::string(100000, 'L'),
                       "1.5g",
                       "\n\r\t",
                       "default-jvm-config"});
  }

  Json object(int depth) {
    Json out = Json::object();
    const std::vector<std::string> keys = {"jdk_id", "jmeter_id", "env_name", "description", "jvm",
                                           "heap",   "gc_algo",   "jvm_args", "other"};
    for (size_t i = below(5); i > 0; --i) {
      const std::string key = pick(keys);
      out[key] = key == "jvm" && chance(0.8) ? jvm_object() : value(depth);
    }
    return out;
  }

  Json jvm_object() {
    Json out = Json::object();
    for (const char* key : {"heap", "gc_algo", "jvm_args"}) {
      if (!chance(0.5)) continue;
      const double p = uniform();
      if (p < 0.6) {
        out[key] = text();
      } else if (p < 0.8) {
        out[key] = Json::array({"-Da=1", text()});
      } else {
        out[key] = value(3);
      }
    }
    if (chance(0.1)) out["extra"] = "x";
    return out;
  }

  // A body, mostly one that fits the endpoint.
  std::string body(const std::string& target) {
    const bool jvm = target.size() > 4 && target.compare(target.size() - 4, 4, "/jvm") == 0;
    if (jvm && chance(0.6)) {
      Json update = Json::object();
      update["jvm"] = jvm_object();
      return update.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (target == "/local/environments" && chance(0.4)) {
      Json creation = Json::object();
      creation["jdk_id"] = pick<std::string>({kJdk17, kJdk17, kJdk8, kJdkMac, "../x"});
      creation["jmeter_id"] = chance(0.9) ? kJMeter : kJMeterOther;
      creation["env_name"] = text();
      if (chance(0.5)) creation["description"] = text();
      return creation.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    const double p = uniform();
    if (p < 0.05) return "";
    if (p < 0.12) {
      return pick<std::string>({"null", "false", "0", "\"\"", "[]", "{}", "true", "1", "\"x\"",
                                "[1,2]", "{\"a\":}", "{", "nul", "\"\\ud800\"", "{\"a\":1}x"});
    }
    if (p < 0.17) return junk(200, true);
    if (p < 0.2) return "{\"env_name\": \"\xff\xfe\", \"jdk_id\": \"" + std::string(kJdk17) + "\"}";
    if (p < 0.23) {
      const int levels = static_cast<int>(pick<size_t>({100, 510, 513, 100000}));
      return chance(0.5) ? nested(levels, "[", "", "]") : nested(levels, "{\"a\":", "0", "}");
    }
    if (p < 0.24) return "{\"description\": \"" + std::string(1 << 20, 'H') + "\"}";
    return object(0).dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> ids_;
};

uint64_t fuzz_seed() {
  if (const char* text = std::getenv("VORNELLE_FUZZ_SEED"); text && *text) {
    return std::strtoull(text, nullptr, 10);
  }
  return 20240607;
}

int fuzz_requests() {
  if (const char* text = std::getenv("VORNELLE_FUZZ_REQUESTS"); text && *text) {
    return std::atoi(text);
  }
  return 2500;
}

// The environments there, except `keep`, which no call may name.
std::vector<std::string> environment_ids(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename() != keep) ids.push_back(entry.path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST_F(HostileRequestTest, RandomCallsNeverCrashHangOrStrayOutside) {
  const uint64_t seed = fuzz_seed();
  const int count = fuzz_requests();
  std::cout << "hostile request seed: " << seed << " (VORNELLE_FUZZ_SEED=" << seed
            << " replays it), " << count << " requests" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));

  RequestGenerator generator(seed, environment_ids(wd() / "environments", victim_));
  log::set_stderr_enabled(false);  // thousands of records, stack traces included
  int failures = 0;
  std::map<std::string, int> answers;  // "{status} {title}" -> count
  for (int i = 0; i < count && failures < 10; ++i) {
    if (i % 50 == 0) generator.set_known_ids(environment_ids(wd() / "environments", victim_));
    const RawRequest request = generator.next();
    const RawReply reply = send(request);
    const Json answer = Json::parse(reply.body, nullptr, false);
    ++answers[std::to_string(reply.status) + " " +
              (answer.is_object() ? answer.value("error", "") : std::string())];
    const std::string problem = judge(request, reply);
    if (!problem.empty()) {
      ++failures;
      ADD_FAILURE() << "request " << i << ": " << problem
                    << "\n  request: " << printable(request.text())
                    << "\n  answer: " << printable(reply.raw);
    }
    if (request.target.find("/launch") != std::string::npos && reply.status == 200) {
      const Json body = Json::parse(reply.body, nullptr, false);
      if (body.is_object()) launched_.insert(body["launch_info"].value("environment", ""));
    }
  }
  log::set_stderr_enabled(true);
  for (const auto& [answer, n] : answers) std::cout << "  " << n << " x " << answer << "\n";
  std::cout << std::flush;
  expect_sound_state();
}

}  // namespace
}  // namespace vornelle
