// The executable as a user starts it: banner, start failure, log format.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "core/logging.h"
#include "core/subprocess.h"
#include "support/temp_dir.h"

namespace vornelle {
namespace {

TEST(Startup, PortTakenPrintsBannerThenFailureAndExitsWithOne) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Connections of earlier tests of the executable may linger in TIME_WAIT.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5001);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 1) == 0;
  if (!held) {
    const int error = errno;
    ::close(fd);
    // Another program holds the port and may let it go at any moment: the
    // backend could then start and serve, which is not what is tested here.
    GTEST_SKIP() << "port 5001 is held by another process (errno " << error << ")";
  }

  testing::TempDir home;
  const auto output = run_process(
      {"env", "HOME=" + home.path().string(), VORNELLE_BACKEND_EXE}, std::chrono::seconds(20));
  ::close(fd);

  EXPECT_EQ(output.exit_status, 1);
  const std::string rule(50, '=');
  const std::regex expected(rule + "\nVornelle Environment Manager - .+\n" + rule +
                            "\nPlatform: Linux\n.+\nStarting server on http://localhost:5001\n" +
                            rule + "\nFailed to start server: .+\n");
  EXPECT_TRUE(std::regex_match(output.standard_output, expected)) << output.standard_output;
  // Nothing is created on disk by starting.
  EXPECT_FALSE(std::filesystem::exists(home / ".vornelle-environment-manager"));
}

TEST(Logging, RecordsHaveTheDocumentedLayout) {
  testing::TempDir tmp;
  const auto path = tmp / "stderr.txt";
  const int saved = ::dup(2);
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fflush(stderr);
  ::dup2(::fileno(file), 2);
  log::root()->info("folder initialized: /home/user/.vornelle-environment-manager");
  log::channel("services.environment_service")->warn("careful");
  log::channel("utils")->debug("details");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(file);

  const std::string text = testing::read_file(path);
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3})";
  const std::regex expected(
      stamp + " - root - INFO - folder initialized: /home/user/.vornelle-environment-manager\n" +
      stamp + " - services.environment_service - WARNING - careful\n" + stamp +
      " - utils - DEBUG - details\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
}  // namespace vornelle
