#include "support/environment_fixture.h"

namespace vornelle::testing {
namespace fs = std::filesystem;
namespace {

fs::path linux_jdk(const fs::path& path, const std::string& top) {
  return ArchiveBuilder(top + "/")
      .dir(top + "/bin/")
      .file(top + "/bin/java", "#!/bin/sh\necho \"java $*\"\n", 0755)
      .file(top + "/release", "JAVA_VERSION=\"x\"\n")
      .write_tar_gz(path);
}

}  // namespace

fs::path jmeter_zip(const fs::path& path, const std::string& top, const std::string& jmeter_sh) {
  return ArchiveBuilder(top + "/")
      .dir(top + "/bin/")
      .file(top + "/bin/jmeter.sh", jmeter_sh, 0755)
      .file(top + "/bin/jmeter", "#!/bin/sh\n", 0755)
      .file(top + "/bin/jmeter.bat", "@echo off\r\n")
      .file(top + "/lib/ApacheJMeter_core.jar", "jar")
      .write_zip(path);
}

namespace {

Json entry(const std::string& url, const std::string& version, const Json& build,
           const std::string& provider) {
  Json value = Json::object();
  value["url"] = url;
  value["version"] = version;
  value["build-number"] = build;
  if (!provider.empty()) value["provider"] = provider;
  return value;
}

}  // namespace

std::string stand_in_jmeter_sh() {
  return "#!/bin/sh\n"
         "out=\"$(dirname \"$0\")/launch-$$.txt\"\n"
         "{\n"
         "  echo \"args=$#\"\n"
         "  echo \"cwd=$(pwd)\"\n"
         "  echo \"java_home=$JAVA_HOME\"\n"
         "  echo \"sid=$(cut -d' ' -f6 /proc/$$/stat)\"\n"
         "  echo \"pid=$$\"\n"
         "} > \"$out.tmp\"\n"
         "mv \"$out.tmp\" \"$out\"\n";
}

EnvironmentFixture::EnvironmentFixture() {
  catalog_ = std::make_unique<HttpsServer>();
  jdk17_ = linux_jdk(files_ / "jdk17.tar.gz", "jdk-17.0.9+9");
  jdk8_ = linux_jdk(files_ / "jdk8.tar.gz", "jdk8u392-b08");
  jdk21_ = linux_jdk(files_ / "jdk21.tar.gz", "jdk-21.0.2+13");
  jdk_mac_ = ArchiveBuilder("zulu-17.jdk/")
                 .dir("zulu-17.jdk/Contents/Home/bin/")
                 .file("zulu-17.jdk/Contents/Home/bin/java", "#!/bin/sh\n", 0755)
                 .file("zulu-17.jdk/Contents/Info.plist", "<plist/>")
                 .write_tar_gz(files_ / "zulu17.tar.gz");
  jmeter_zip_ = jmeter_zip(files_ / "jmeter.zip", "apache-jmeter-5.6.3");
  jmeter_other_zip_ = jmeter_zip(files_ / "jmeter-5.6.2.zip", "apache-jmeter-5.6.2");
  catalog_->serve_file("/jdk17.tar.gz", jdk17_);
  catalog_->serve_file("/jdk8.tar.gz", jdk8_);
  catalog_->serve_file("/jdk21.tar.gz", jdk21_);
  catalog_->serve_file("/zulu17.tar.gz", jdk_mac_);
  catalog_->serve_file("/jmeter.zip", jmeter_zip_);
  catalog_->serve_file("/jmeter-5.6.2.zip", jmeter_other_zip_);
  catalog_->serve_json("/resources/remote_resources.json", catalog());
  backend_ = std::make_unique<Backend>(catalog_->base_url());
}

Json EnvironmentFixture::catalog() const {
  Json document = Json::object();
  document["jdk"] = Json::object();
  document["jdk"][kJdk17] = entry(catalog_->url("/jdk17.tar.gz"), "17.0.9", "9", "temurin");
  document["jdk"][kJdk8] = entry(catalog_->url("/jdk8.tar.gz"), "1.8.0_392", "8", "temurin");
  document["jdk"][kJdk21] = entry(catalog_->url("/jdk21.tar.gz"), "21.0.2", "13", "temurin");
  document["jdk"][kJdkMac] = entry(catalog_->url("/zulu17.tar.gz"), "17.0.10", "10", "zulu");
  document["jmeter"] = Json::object();
  document["jmeter"][kJMeter] = entry(catalog_->url("/jmeter.zip"), "5.6.3", "1", "");
  document["jmeter"][kJMeterOther] = entry(catalog_->url("/jmeter-5.6.2.zip"), "5.6.2", "2", "");
  return document;
}

void EnvironmentFixture::prepare_resources() {
  fs::create_directories(wd() / "resources");
  write_file(wd() / "resources" / "remote_resources.json", catalog().dump(2));
  write_file(wd() / "resources" / "local_resources.json", "{\"jdk\": {}, \"jmeter\": {}}");
}

Reply EnvironmentFixture::create(const std::string& name, const std::string& jdk_id,
                                 const std::string& jmeter_id) {
  Json body = Json::object();
  body["jdk_id"] = jdk_id;
  body["jmeter_id"] = jmeter_id;
  body["env_name"] = name;
  body["description"] = "load test";
  return backend_->post_json("/local/environments", body);
}

std::string EnvironmentFixture::create_ok(const std::string& name, const std::string& jdk_id) {
  const Reply reply = create(name, jdk_id);
  EXPECT_EQ(reply.status, 200) << reply.text;
  if (reply.status != 200) return "";
  return reply.body["environment"]["env_id"];
}

Json EnvironmentFixture::read_json(const fs::path& path) const {
  return Json::parse(read_file(path));
}

}  // namespace vornelle::testing
