#include "utils/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/exceptions.h"
#include "core/logging.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace vornelle {
namespace {

using namespace std::chrono_literals;
using testing::HttpsServer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Generous where nothing should time out; short where a stall is the point.
constexpr HttpTimeouts kPatient{30s, 30s};
constexpr HttpTimeouts kQuickRead{30s, 300ms};

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 31 + i / 251) % 256);
  return text;
}

class DownloadTest : public ::testing::Test {
 protected:
  std::vector<std::string> infos() const { return capture_.messages("root", "INFO"); }

  TempDir dir_;
  HttpsServer server_;
  log::Capture capture_;
};

TEST_F(DownloadTest, TheBodyLandsUnderTheDestinationName) {
  const std::string big = pattern(3 * 1024 * 1024 + 17);
  write_file(dir_ / "served.bin", big);
  server_.serve_file("/jdk.tar.gz", dir_ / "served.bin");
  server_.serve_without_length("/no-length.zip", "any length will do");
  server_.serve_redirect("/latest.zip", server_.url("/no-length.zip"));
  server_.serve("/empty.zip", "");

  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/jdk.tar.gz", big},
      {"/no-length.zip", "any length will do"},
      {"/latest.zip", "any length will do"},
      {"/empty.zip", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    capture_.clear();
    const fs::path dest = dir_ / ("downloads" + std::string(c.path));
    fs::create_directories(dest.parent_path());
    // A partial file left by an earlier, stopped download is replaced.
    write_file(temporary_download_path(dest), "stale partial bytes from an earlier run");

    download_file(server_.url(c.path), dest, kPatient);

    EXPECT_EQ(read_file(dest), c.expected);
    EXPECT_FALSE(fs::exists(temporary_download_path(dest)));
    EXPECT_EQ(infos(),
              (std::vector<std::string>{"Downloading from: " + server_.url(c.path),
                                        "File downloaded at: " + dest.string() + " (" +
                                            std::to_string(c.expected.size()) + " bytes)"}));
  }
}

TEST_F(DownloadTest, TheTemporaryNameKeepsTheWholeEnding) {
  EXPECT_EQ(temporary_download_path("/x/jdk-17.tar.gz"), fs::path("/x/jdk-17.tar.gz.downloading"));
}

TEST_F(DownloadTest, AFailureLeavesNoFileAndReRaisesTheError) {
  HttpsServer untrusted(HttpsServer::Certificate::kUntrusted);
  untrusted.serve("/jdk.zip", "PK");
  server_.serve_status("/missing.zip", 404);
  server_.serve_cut_short("/short.zip", pattern(600), 1000);
  const std::string decoded = pattern(20000);
  const std::size_t encoded_size = testing::gzip_compress(decoded).size();
  server_.serve_gzip("/encoded.zip", decoded);
  server_.serve_redirect("/to-http.zip",
                         "http://127.0.0.1:" + std::to_string(server_.port()) + "/missing.zip");
  server_.serve_stall_in_body("/stalls.zip", pattern(9000), 20000);
  server_.serve_stall_before_headers("/silent.zip");
  server_.serve_content_length("/fraction.zip", pattern(20), "12.5");
  server_.serve_content_length("/words.zip", pattern(20), "many");

  const struct {
    std::string url;
    std::string kind;
    std::string text;           // empty: not checked
    bool body_started = false;  // the temporary file had been created
  } cases[] = {
      {server_.url("/missing.zip"), "Error",
       "HTTP error 404 reaching " + server_.url("/missing.zip")},
      {server_.url("/short.zip"), "Error",
       "Download incomplete: expected 1000 bytes, got 600 bytes", true},
      {server_.url("/encoded.zip"), "Error",
       "Download incomplete: expected " + std::to_string(encoded_size) + " bytes, got 20000 bytes",
       true},
      {server_.url("/to-http.zip"), "Error",
       "Refused to follow a redirect from " + server_.url("/to-http.zip") +
           " to a location that is not https"},
      {"http://127.0.0.1:" + std::to_string(server_.port()) + "/missing.zip", "Error",
       "Refused to fetch http://127.0.0.1:" + std::to_string(server_.port()) +
           "/missing.zip: only https URLs are allowed"},
      {untrusted.url("/jdk.zip"), "NetworkConnectionError", ""},
      {server_.url("/stalls.zip"), "NetworkConnectionError",
       "Read timed out after 0.3 s without new data while receiving " + server_.url("/stalls.zip"),
       true},
      {server_.url("/silent.zip"), "NetworkTimeoutError",
       "Read timed out after 0.3 s waiting for an answer from " + server_.url("/silent.zip")},
      {server_.url("/fraction.zip"), "InvalidValueError",
       "Content-Length '12.5' of the answer from " + server_.url("/fraction.zip") +
           " is not a whole number"},
      {server_.url("/words.zip"), "InvalidValueError", ""},
  };
  const fs::path dest = dir_ / "resources" / "jdk" / "temurin-jdk17-linux-x64.tar.gz";
  const fs::path temp = temporary_download_path(dest);
  fs::create_directories(dest.parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (const bool leftover : {false, true}) {
      SCOPED_TRACE(leftover ? "with a leftover partial file" : "without a leftover");
      capture_.clear();
      if (leftover) write_file(temp, "stale");
      try {
        const bool stalls = c.url.ends_with("/stalls.zip") || c.url.ends_with("/silent.zip");
        download_file(c.url, dest, stalls ? kQuickRead : kPatient);
        ADD_FAILURE() << "no error";
      } catch (...) {
        EXPECT_EQ(error_type_name(std::current_exception()), c.kind);
        if (!c.text.empty()) {
          EXPECT_EQ(error_text(std::current_exception()), c.text);
        }
      }
      EXPECT_FALSE(fs::exists(dest));
      EXPECT_FALSE(fs::exists(temp));
      // The clean-up record appears exactly when a temporary file was there to
      // delete: one left over, or one this download had started.
      const std::vector<std::string> expected_cleanup =
          leftover || c.body_started
              ? std::vector<std::string>{"Cleaned up partial download: " + temp.string()}
              : std::vector<std::string>{};
      std::vector<std::string> cleanup;
      for (const auto& message : infos()) {
        if (message.starts_with("Cleaned up")) cleanup.push_back(message);
      }
      EXPECT_EQ(cleanup, expected_cleanup);
      EXPECT_EQ(infos().front(), "Downloading from: " + c.url);
    }
  }
  EXPECT_EQ(server_.requests("/missing.zip"), 2);
}

TEST_F(DownloadTest, DiskFailuresRaiseTheirIoKinds) {
  server_.serve("/jmeter.zip", pattern(5000));
  const fs::path no_folder = dir_ / "absent" / "jmeter.zip";
  // A folder under the destination name refuses the rename.
  const fs::path occupied = dir_ / "occupied.zip";
  write_file(occupied / "inside", "x");

  const struct {
    fs::path dest;
    std::string kind;
    std::string text;
  } cases[] = {
      {no_folder, "MissingFileError",
       "[Errno 2] No such file or directory: '" + temporary_download_path(no_folder).string() +
           "'"},
      {occupied, "IoError", "[Errno 21] Is a directory: '" + occupied.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    try {
      download_file(server_.url("/jmeter.zip"), c.dest, kPatient);
      ADD_FAILURE() << "no error";
    } catch (...) {
      EXPECT_EQ(error_type_name(std::current_exception()), c.kind);
      EXPECT_EQ(error_text(std::current_exception()), c.text);
    }
    EXPECT_FALSE(fs::exists(temporary_download_path(c.dest)));
  }
  EXPECT_TRUE(fs::exists(occupied / "inside"));
}

}  // namespace
}  // namespace vornelle
