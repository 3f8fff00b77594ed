// A backend with a local HTTPS catalog server serving JDK and JMeter archives
// built in the test, and a working directory holding that catalog.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/json_file.h"
#include "support/archive_builder.h"
#include "support/backend.h"
#include "support/https_server.h"
#include "support/temp_dir.h"

namespace vornelle::testing {

inline constexpr const char* kJdk17 = "temurin-jdk17-linux-x64";
inline constexpr const char* kJdk8 = "temurin-jdk8-linux-x64";
inline constexpr const char* kJdk21 = "temurin-jdk21-linux-x64";
inline constexpr const char* kJdkMac = "zulu-jdk17-macos-x64";
inline constexpr const char* kJMeter = "apache-jmeter-5.6.3";
inline constexpr const char* kJMeterOther = "apache-jmeter-5.6.2";

// The jmeter.sh that the test JMeter zips carry: a stand-in that records how
// it was started into {bin}/launch-{pid}.txt.
std::string stand_in_jmeter_sh();

// A zip shaped like the JMeter bundle under the top folder `top`, with
// `jmeter_sh` as bin/jmeter.sh.
std::filesystem::path jmeter_zip(const std::filesystem::path& path, const std::string& top,
                                 const std::string& jmeter_sh = stand_in_jmeter_sh());

class EnvironmentFixture : public ::testing::Test {
 protected:
  EnvironmentFixture();

  // The catalog the server publishes (also written as the cached remote
  // catalog by prepare_resources).
  Json catalog() const;
  // Writes the cached remote catalog and an empty local registry.
  void prepare_resources();
  // POST /local/environments with a JSON body.
  Reply create(const std::string& name, const std::string& jdk_id = kJdk17,
               const std::string& jmeter_id = kJMeter);
  // Creates and asserts success; returns the env_id.
  std::string create_ok(const std::string& name, const std::string& jdk_id = kJdk17);

  std::filesystem::path wd() const { return backend_->working_directory(); }
  std::filesystem::path env_dir(const std::string& env_id) const {
    return wd() / "environments" / env_id;
  }
  std::filesystem::path bin_dir(const std::string& env_id) const {
    return env_dir(env_id) / "jmeter" / "apache-jmeter-5.6.3" / "bin";
  }
  Json read_json(const std::filesystem::path& path) const;

  TempDir files_;
  std::unique_ptr<HttpsServer> catalog_;
  std::unique_ptr<Backend> backend_;
  std::filesystem::path jdk17_;
  std::filesystem::path jdk8_;
  std::filesystem::path jdk21_;
  std::filesystem::path jdk_mac_;
  std::filesystem::path jmeter_zip_;
  std::filesystem::path jmeter_other_zip_;
};

}  // namespace vornelle::testing
