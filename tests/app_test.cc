#include "app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>

#include "core/logging.h"
#include "core/timestamp.h"
#include "support/backend.h"

namespace vornelle {
namespace {

using testing::Backend;

TEST(HealthCheck, AnswersHealthyWithGrowingUptime) {
  Backend backend;
  const auto first = backend.get("/health");
  const auto second = backend.get("/health");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["status"], "healthy");
  EXPECT_TRUE(first.body["message"].is_string());
  EXPECT_TRUE(is_timestamp(first.body["timestamp"].get<std::string>())) << first.text;
  EXPECT_TRUE(first.body["uptime_seconds"].is_number_float());
  EXPECT_GT(second.body["uptime_seconds"].get<double>(), first.body["uptime_seconds"].get<double>());
  EXPECT_EQ(first.headers.find("Access-Control-Allow-Origin")->second, "*");
}

// A client that keeps its connection open is not made to reconnect every
// few calls.
TEST(KeepAlive, OneConnectionCarriesManyCalls) {
  Backend backend;
  httplib::Client client("127.0.0.1", backend.port());
  client.set_keep_alive(true);
  for (int call = 1; call <= 20; ++call) {
    const auto reply = client.Get("/health");
    ASSERT_TRUE(reply) << "call " << call;
    EXPECT_EQ(reply->status, 200);
    EXPECT_NE(reply->get_header_value("Connection"), "close") << "call " << call;
  }
}

// A second backend must not share the port of a running one; a restart must
// not wait for the connections the last run closed (left in TIME_WAIT).
TEST(Binding, PortOfARunningServerIsRefusedAndFreeAgainOnceItStops) {
  auto first = std::make_unique<Backend>();
  const int port = first->port();
  const Settings settings = first->settings();
  ASSERT_EQ(first->send("GET", "/health", "", "", {{"Connection", "close"}}).status, 200);

  std::string error;
  Server second(settings);
  EXPECT_FALSE(second.bind(port, &error));
  EXPECT_EQ(error, "[Errno 98] Address already in use");

  first.reset();
  Server third(settings);
  error.clear();
  EXPECT_TRUE(third.bind(port, &error)) << error;
}

TEST(Routing, UnknownPathsAnswerJsonNotFound) {
  Backend backend;
  for (const char* path : {"/health/", "/nothing", "/health//", "/"}) {
    SCOPED_TRACE(path);
    const auto reply = backend.get(path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, Json::parse(R"({"error": "Endpoint not found",
        "message": "The requested endpoint does not exist", "type": "NotFoundError"})"));
  }
}

TEST(Routing, ListedPathWithUnlistedMethodReachesCatchAll) {
  Backend backend;
  log::Capture capture;
  const auto reply = backend.post("/health", "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body["error"], "Internal server error");
  EXPECT_EQ(reply.body["type"], "MethodNotAllowed");
  const auto errors = capture.messages("middleware.exception_handler", "ERROR");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Unhandled exception: " + reply.body["message"].get<std::string>());
  EXPECT_NE(errors[1].find("Stack trace"), std::string::npos);
}

TEST(Cors, PreflightIsAnsweredForKnownPaths) {
  Backend backend;
  const auto reply = backend.send("OPTIONS", "/health", "", "",
                                  {{"Origin", "http://example.test"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.find("Access-Control-Allow-Origin")->second, "*");
  EXPECT_NE(reply.headers.find("Access-Control-Allow-Methods")->second.find("PUT"),
            std::string::npos);
  EXPECT_EQ(reply.headers.find("Access-Control-Allow-Headers")->second, "content-type");
}

TEST(Banner, HasSevenLinesInOrder) {
  const auto lines = banner_lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], std::string(50, '='));
  EXPECT_EQ(lines[1].rfind("Vornelle Environment Manager - ", 0), 0u);
  EXPECT_EQ(lines[2], std::string(50, '='));
  EXPECT_EQ(lines[3], "Platform: Linux");
  EXPECT_EQ(lines[5], "Starting server on http://localhost:5001");
  EXPECT_EQ(lines[6], std::string(50, '='));
}

}  // namespace
}  // namespace vornelle

namespace vornelle {
namespace {

TEST(HostCheck, OnlyLoopbackNamesAreServed) {
  for (const char* host : {"127.0.0.1", "127.0.0.1:5001", "localhost", "LOCALHOST:80", "[::1]",
                           "[::1]:5001"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  for (const char* host : {"evil.example", "evil.example:5001", "127.0.0.1.nip.io", "localhost.",
                           "[::2]", "127.0.0.2", "localhost:x", "[::1]x", ""}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(HostCheck, RebindingRequestIsRefusedWithJson) {
  testing::Backend backend;
  const auto reply = backend.send("GET", "/health", "", "", {{"Host", "evil.example:5001"}});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body["error"], "Forbidden");
  EXPECT_EQ(reply.headers.find("Access-Control-Allow-Origin")->second, "*");
}

}  // namespace
}  // namespace vornelle
