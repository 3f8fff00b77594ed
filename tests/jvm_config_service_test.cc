/*
 * Tests the JVM configuration service: rewriting fractional memory sizes, reading the values of
 * jvm.json, finding the path from a JMeter bin folder to a Java home, finding the bin and
 * templates folders, and generating setenv.sh and setenv.bat. Fixtures make temporary working
 * folders, and ScopedSettings points the service's working directory at them so stored relative
 * Java homes resolve there. generate_set_env_scripts reads jvm.json, normalizes sizes, builds a
 * template context and renders setenv.sh before setenv.bat. The failure tests pin which steps
 * leave earlier scripts untouched and which messages reach the ERROR log. The template tests reset
 * the template engine around each test because the engine keeps the folder it first finds.
 */
#include "services/jvm_config_service.h"

#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "core/logging.h"
#include "core/settings.h"
#include "support/temp_dir.h"
#include "support/templates.h"
#include "utils/jmeter_distribution.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::InstalledTemplates;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Log channel the service writes under; log captures filter records by it.
const char* const kChannel = "services.jvm_config_service";

// A number with a fraction followed by g or m becomes whole mebibytes: 1.5g is 1.5*1024 = 1536m,
// 3.2g is 3276.8 rounded to 3277m, and 0.1g is 102.4, giving 102m. The m cases 2.5m→2m and 3.5m→4m
// show halves rounding to even. Whole numbers, an uppercase G and k stay as written. "3.g" shows
// an empty fraction is accepted. In "1.2.3g" only "2.3g" matches, giving 2355m after the kept
// "1.". "gc1.0mb" shows the unit need not end the word.
TEST(NormalizeMemoryValue, RewritesFractionalSizesAsWholeMebibytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"1.0g", "1024m"},
      {"0.5g", "512m"},
      {"1.5g", "1536m"},
      {"3.2g", "3277m"},
      {"0.1g", "102m"},
      {"3.g", "3072m"},
      {"2.5m", "2m"},
      {"3.5m", "4m"},
      {"3200.5m", "3200m"},
      {"512m", "512m"},
      {"4g", "4g"},
      {"1.5G", "1.5G"},
      {"512k", "512k"},
      {"1.2.3g", "1.2355m"},
      {"1.5k 2.5x 0.25g", "1.5k 2.5x 256m"},
      {"-XX:SoftMaxHeapSize=1.5g,gc1.0mb", "-XX:SoftMaxHeapSize=1536m,gc1mb"},
      {"-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
       "-XX:MaxDirectMemorySize=1.0g",
       "-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
       "-XX:MaxDirectMemorySize=1024m"},
      {"-Xmx99999999999999999999999.5g", "-Xmx102399999999999991410065408m"},
  };
  // The -Xmx case multiplies in floating point, so digits beyond double precision differ from
  // exact decimal multiplication.
  for (const auto& [input, output] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(JvmConfigService::normalize_memory_value(input), output);
  }
  // Too large to be a size: left as written rather than failing.
  const std::string huge = std::string(400, '9') + ".5g";
  // A 400-digit number lies outside double range, and the whole text comes back unchanged.
  EXPECT_EQ(JvmConfigService::normalize_memory_value(huge), huge);
}

// Text values are taken as they are. Null, false, an empty array, zero and an empty object all
// give empty text, and unknown keys such as "other" are ignored. A non-empty non-text value such
// as 5 instead fails during generation, as the jvm.json failure cases show.
TEST(ExtractJvmConfigValues, TakesTextAndTreatsEmptyValuesAsEmpty) {
  const auto values = JvmConfigService::extract_jvm_config_values(Json::parse(
      R"({"java_home": "resources/jdk/x", "heap": null, "gc_algo": false, "jvm_args": [],
          "other": 5})"));
  EXPECT_EQ(values.java_home, "resources/jdk/x");
  EXPECT_EQ(values.heap, "");
  EXPECT_EQ(values.gc_algo, "");
  EXPECT_EQ(values.jvm_args, "");
  const auto zeros =
      JvmConfigService::extract_jvm_config_values(Json::parse(R"({"heap": 0, "jvm_args": {}})"));
  EXPECT_EQ(zeros.heap, "");
  EXPECT_EQ(zeros.jvm_args, "");
}

// The bin folder sits five levels below wd (environments/e1/jmeter/apache-jmeter/bin), so every
// answer for a Java home under wd starts with five "..".
class RelativeJavaHome : public ::testing::Test {
 protected:
  fs::path wd() const { return tmp_.path() / "wd"; }
  fs::path bin() const { return wd() / "environments" / "e1" / "jmeter" / "apache-jmeter" / "bin"; }
  std::string relative(const std::string& stored, const fs::path& bin_dir) {
    return JvmConfigService::calculate_relative_path_from_script_to_java_home(stored, bin_dir);
  }

  TempDir tmp_;
  // The working directory is wd, so a relative stored home such as resources/jdk/... is resolved
  // against it.
  ScopedSettings settings_{{tmp_.path() / "wd", "https://127.0.0.1:9"}};
};

TEST_F(RelativeJavaHome, LeadsFromTheBinFolderToTheJavaHome) {
  const std::string home = "resources/jdk/temurin-jdk17/jdk-17.0.9+9";
  fs::create_directories(wd() / home);
  fs::create_directories(bin());
  // A trailing slash, a "./resources/../" detour, "bin/." and an absolute path inside wd all
  // normalize to the same answer. A home equal to the bin folder gives ".", and an empty home
  // gives empty text.
  EXPECT_EQ(relative(home, bin()), "../../../../../" + home);
  EXPECT_EQ(relative(home + "/", bin()), "../../../../../" + home);
  EXPECT_EQ(relative("./resources/../" + home, bin() / "."), "../../../../../" + home);
  EXPECT_EQ(relative((wd() / home).string(), bin()), "../../../../../" + home);
  EXPECT_EQ(relative(bin().string(), bin()), ".");
  EXPECT_EQ(relative("", bin()), "");
  // Bin folders that do not exist (yet) work on the path texts alone.
  EXPECT_EQ(relative("/opt/jdk", "/opt/jmeter/bin"), "../../jdk");
  // A bin folder reached through a symbolic link is resolved first.
  fs::create_directory_symlink(wd() / "environments", tmp_.path() / "envs");
  EXPECT_EQ(relative(home, tmp_.path() / "envs" / "e1" / "jmeter" / "apache-jmeter" / "bin"),
            "../../../../../" + home);
}

// The settings' working directory is tmp, and the bin folder lies four levels below it, hence four
// "..". The jvm.json path becomes text, and heap, GC and argument strings pass through unchanged.
TEST(BuildTemplateContext, HoldsTheFiveValues) {
  TempDir tmp;
  ScopedSettings settings({tmp.path(), "https://127.0.0.1:9"});
  const auto context = JvmConfigService::build_template_context(
      tmp.path() / "environments/e/jvm.json", "resources/jdk/j", "-Xmx1g", "-XX:+UseZGC", "-Da=b",
      tmp.path() / "environments/e/jmeter/bin");
  EXPECT_EQ(context,
            (SetenvContext{(tmp.path() / "environments/e/jvm.json").string(),
                           "../../../../resources/jdk/j", "-Xmx1g", "-XX:+UseZGC", "-Da=b"}));
}

TEST(FindJmeterBinDirectory, FindsTheFirstBinFolderWithALauncher) {
  TempDir tmp;
  const auto jmeter = tmp / "jmeter";
  // A bin folder without a launcher is passed over; the walk goes on below it.
  write_file(jmeter / "bin" / "README", "");
  write_file(jmeter / "bin" / "nested" / "bin" / "jmeter.bat", "");
  EXPECT_EQ(JvmConfigService::find_jmeter_bin_directory(jmeter), jmeter / "bin" / "nested" / "bin");
  // A folder is looked at before the folders inside it.
  write_file(jmeter / "apache-jmeter-5.6.3" / "bin" / "jmeter.sh", "");
  write_file(jmeter / "apache-jmeter-5.6.3" / "extras" / "bin" / "jmeter.sh", "");
  // find_jmeter_bin_dir gives an empty optional where find_jmeter_bin_directory throws.
  const auto found = find_jmeter_bin_dir(jmeter);
  ASSERT_TRUE(found);
  // Of the two sibling bundles, the one the file system lists first wins.
  const fs::path first_listed = [&] {
    for (const auto& entry : fs::directory_iterator(jmeter)) {
      if (entry.path().filename() != "bin") return entry.path();
    }
    return fs::path();
  }();
  EXPECT_EQ(*found, first_listed.filename() == "bin" ? jmeter / "bin" / "nested" / "bin"
                                                     : jmeter / "apache-jmeter-5.6.3" / "bin");

  // A root that does not exist throws MissingFileError, and the message names that root.
  try {
    JvmConfigService::find_jmeter_bin_directory(tmp / "missing");
    FAIL() << "no error";
  } catch (const MissingFileError& error) {
    EXPECT_EQ(error.message(), "JMeter bin directory not found in " + (tmp / "missing").string());
  }
  write_file(tmp / "empty" / "apache-jmeter" / "bin" / "jmeter.properties", "");
  // A tree with no launcher anywhere gives no result rather than an error.
  EXPECT_FALSE(find_jmeter_bin_dir(tmp / "empty"));
}

// Each test starts and ends with a fresh template engine, because a folder found once is kept for
// later generations.
class TemplatesDirectory : public ::testing::Test {
 protected:
  void SetUp() override { jvm_config_testing::reset_template_engine(); }
  void TearDown() override { jvm_config_testing::reset_template_engine(); }

  // The search's answer, or its failure text.
  std::string search_from(const fs::path& executable) {
    // For this scope the search starts from the given executable path instead of the running
    // program's.
    jvm_config_testing::ScopedExecutablePath scoped(executable);
    try {
      return JvmConfigService::find_templates_directory().string();
    } catch (const MissingFileError& error) {
      return error.message();
    }
  }

  TempDir tmp_;
};

// Candidates run in this order: templates beside the executable, templates in its parent, then
// backend/templates beside it. Each folder made here lets an earlier candidate win, and the chosen
// folder is logged at DEBUG.
TEST_F(TemplatesDirectory, TriesBesideTheProgramThenItsParentThenBackend) {
  const auto app = tmp_ / "dist" / "app";
  const auto exe = app / "vornelle-backend";
  fs::create_directories(app / "backend" / "templates");
  log::Capture capture;
  EXPECT_EQ(search_from(exe), (app / "backend" / "templates").string());
  fs::create_directories(tmp_ / "dist" / "templates");
  EXPECT_EQ(search_from(exe), (tmp_ / "dist" / "templates").string());
  fs::create_directories(app / "templates");
  EXPECT_EQ(search_from(exe), (app / "templates").string());
  EXPECT_EQ(capture.messages(kChannel, "DEBUG").back(),
            "Using templates directory: " + (app / "templates").string());
}

TEST_F(TemplatesDirectory, FailsWithFiveLinesNamingWhatItTried) {
  const auto folder = tmp_ / "opt" / "mybackend";
  fs::create_directories(folder / "backend" /
                         "templates");  // not tried: the folder ends in backend
  // Because the executable's folder name ends in backend, the message lists only two candidates,
  // followed by the executable and its parent.
  EXPECT_EQ(search_from(folder / "server"),
            "Templates directory not found.\nTried: [" + (folder / "templates").string() + ", " +
                (tmp_ / "opt" / "templates").string() +
                "]\nPlease ensure templates are included in the build or available at the expected "
                "location.\nExecutable location: " +
                (folder / "server").string() + "\nExecutable parent: " + folder.string());
  // A folder named bin gets all three candidates listed, with the backend one last.
  const auto other = tmp_ / "bin";
  EXPECT_EQ(search_from(other / "server"),
            "Templates directory not found.\nTried: [" + (other / "templates").string() + ", " +
                (tmp_ / "templates").string() + ", " + (other / "backend" / "templates").string() +
                "]\nPlease ensure templates are included in the build or available at the expected "
                "location.\nExecutable location: " +
                (other / "server").string() + "\nExecutable parent: " + other.string());
}

// No scoped path is set, so the search starts from the real test executable.
TEST_F(TemplatesDirectory, TheBuildPlacesTemplatesBesideTheProgram) {
  // Test programs live one folder below the backend executable.
  const fs::path found = JvmConfigService::find_templates_directory();
  EXPECT_TRUE(fs::exists(found / "setenv.sh.j2"));
  EXPECT_TRUE(fs::exists(found / "setenv.bat.j2"));
}

// An environment's jvm.json and bin folder, with earlier scripts in place.
class GenerateSetEnvScripts : public ::testing::Test {
 protected:
  // Placeholder scripts let tests tell a rewritten script from a kept one. The jvm.json has a
  // newline in heap and fractional sizes in heap, gc_algo and jvm_args.
  void SetUp() override {
    fs::create_directories(bin_);
    write_file(bin_ / "setenv.sh", "old sh");
    write_file(bin_ / "setenv.bat", "old bat");
    write_jvm_json(
        R"({"java_home": "resources/jdk/temurin/jdk-17", "heap": "-Xms1g -Xmx2g\n)"
        R"(-XX:MaxDirectMemorySize=1.0g", "gc_algo": "-XX:+UseZGC -XX:SoftMaxHeapSize=1.5g", )"
        R"("jvm_args": "-Da=0.5g -Db=1"})");
  }

  void write_jvm_json(const std::string& text) { write_file(jvm_json_, text); }
  void generate() { JvmConfigService::generate_set_env_scripts(jvm_json_, bin_); }
  // True only while both scripts still hold their placeholder texts.
  bool earlier_scripts_whole() {
    return read_file(bin_ / "setenv.sh") == "old sh" && read_file(bin_ / "setenv.bat") == "old bat";
  }

  InstalledTemplates templates_;
  TempDir tmp_;
  ScopedSettings settings_{{tmp_.path(), "https://127.0.0.1:9"}};
  // Members initialise in declaration order, so tmp_ already exists when these paths are built
  // from it.
  fs::path env_ = tmp_.path() / "environments" / "e1";
  fs::path jvm_json_ = env_ / "jvm.json";
  fs::path bin_ = env_ / "jmeter" / "apache-jmeter-5.6.3" / "bin";
};

// heap and jvm_args are normalized (1.0g→1024m, 0.5g→512m) but gc_algo keeps 1.5g. The newline in
// heap survives in setenv.sh and becomes a space in setenv.bat. JVM_ARGS appends to any value
// already set. setenv.sh gets mode 0755, jvm.json is left byte-for-byte, and the INFO log shows
// setenv.sh written before setenv.bat.
TEST_F(GenerateSetEnvScripts, WritesBothScriptsFromJvmJson) {
  const std::string stored = read_file(jvm_json_);
  log::Capture capture;
  generate();
  const std::string sh = read_file(bin_ / "setenv.sh");
  EXPECT_NE(sh.find("\nsetenv_java_home='../../../../../resources/jdk/temurin/jdk-17'\n"),
            std::string::npos)
      << sh;
  EXPECT_NE(sh.find("\nHEAP='-Xms1g -Xmx2g\n-XX:MaxDirectMemorySize=1024m'\n"), std::string::npos);
  EXPECT_NE(sh.find("\nGC_ALGO='-XX:+UseZGC -XX:SoftMaxHeapSize=1.5g'\n"), std::string::npos);
  EXPECT_NE(sh.find("\nJVM_ARGS=\"${JVM_ARGS:+$JVM_ARGS }\"'-Da=512m -Db=1'\n"), std::string::npos);
  EXPECT_NE(sh.find(": settings file '" + jvm_json_.string() + "'\n"), std::string::npos);
  EXPECT_EQ(fs::status(bin_ / "setenv.sh").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  const std::string bat = read_file(bin_ / "setenv.bat");
  EXPECT_NE(bat.find("\nset HEAP=-Xms1g -Xmx2g -XX:MaxDirectMemorySize=1024m\n"), std::string::npos)
      << bat;
  EXPECT_EQ(read_file(jvm_json_), stored);
  EXPECT_EQ(
      capture.messages(kChannel, "INFO"),
      (std::vector<std::string>{"Generated setenv.sh at " + (bin_ / "setenv.sh").string(),
                                "Generated setenv.bat at " + (bin_ / "setenv.bat").string()}));
  EXPECT_TRUE(capture.messages(kChannel, "ERROR").empty());
}

// With falsy or empty values and no java_home, neither script assigns any variable.
TEST_F(GenerateSetEnvScripts, EmptyValuesSetNothing) {
  write_jvm_json(R"({"heap": null, "gc_algo": "", "jvm_args": false})");
  generate();
  const std::string sh = read_file(bin_ / "setenv.sh");
  for (const char* absent : {"HEAP=", "GC_ALGO=", "JVM_ARGS=", "JAVA_HOME="}) {
    EXPECT_EQ(sh.find(absent), std::string::npos) << absent;
    EXPECT_EQ(read_file(bin_ / "setenv.bat").find(absent), std::string::npos) << absent;
  }
}

// A missing file or a parse error is logged at ERROR and thrown as MissingFileError or
// InvalidValueError, and only the latter carries a cause. A wrong shape or a non-text value is a
// plain Error and is not logged. In every case both scripts stay as they were, so checking comes
// before writing.
TEST_F(GenerateSetEnvScripts, JvmJsonFailuresLeaveEarlierScriptsWhole) {
  struct Case {
    const char* jvm_json;  // nullptr: no file
    std::string kind;
    std::string message;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, "MissingFileError", "jvm.json not found at " + jvm_json_.string(), true},
      {"{\"heap\": ", "InvalidValueError",
       "Error reading jvm.json: parse error at line 1, column 10: syntax error while parsing value "
       "- unexpected end of input; "
       "expected '[', '{', or a literal",
       true},
      {"[1, 2]", "Error", "jvm.json must hold a JSON object, not array", false},
      {R"({"heap": 5})", "Error", "\"heap\" in jvm.json must be text, not 5", false},
      {R"({"jvm_args": ["-Xmx1g"]})", "Error",
       "\"jvm_args\" in jvm.json must be text, not [\"-Xmx1g\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::remove(jvm_json_);
    if (c.jvm_json) write_jvm_json(c.jvm_json);
    log::Capture capture;
    try {
      generate();
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(error.type_name(), c.kind);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(static_cast<bool>(error.cause()), c.kind == "InvalidValueError");
    }
    EXPECT_EQ(capture.messages(kChannel, "ERROR"),
              c.logged ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_TRUE(earlier_scripts_whole());
  }
}

TEST_F(GenerateSetEnvScripts, TemplateFailuresKeepWhatWasWrittenBefore) {
  // No templates folder: nothing written, and the next generation searches again.
  {
    // An executable two levels deep in tmp has no templates anywhere on its candidate list.
    jvm_config_testing::ScopedExecutablePath nowhere(tmp_.path() / "a" / "b" / "exe");
    log::Capture capture;
    try {
      generate();
      ADD_FAILURE() << "no error";
    } catch (const MissingFileError& error) {
      EXPECT_EQ(error.message().rfind("Templates directory not found.\nTried: [", 0), 0u);
      EXPECT_EQ(capture.messages(kChannel, "ERROR"),
                (std::vector<std::string>{"Error writing setenv.sh: " + error.message()}));
    }
    EXPECT_TRUE(earlier_scripts_whole());
    // A failed search leaves the engine without a folder, so the next generate searches again and
    // finds the installed templates.
    EXPECT_FALSE(jvm_config_testing::template_engine_folder());
  }
  generate();
  EXPECT_EQ(jvm_config_testing::template_engine_folder(), templates_.folder());

  // A template that does not render: the new setenv.sh stays, setenv.bat is the earlier one.
  write_file(bin_ / "setenv.bat", "old bat");
  // An unclosed section makes only setenv.bat.j2 fail. setenv.sh has already been rendered and
  // written by then.
  write_file(templates_.folder() / "setenv.bat.j2", "{{#heap_value}} unclosed");
  {
    log::Capture capture;
    try {
      generate();
      ADD_FAILURE() << "no error";
    } catch (const IoError&) {
      ADD_FAILURE() << "a rendering failure is no IoError";
    } catch (const Error& error) {
      EXPECT_EQ(error.message(), "setenv.bat.j2: Unclosed section \"heap_value\" at 0");
      EXPECT_EQ(capture.messages(kChannel, "ERROR"),
                (std::vector<std::string>{"Error writing setenv.bat: " + error.message()}));
    }
    // setenv.bat is replaced only after its template renders, so the placeholder survives.
    EXPECT_EQ(read_file(bin_ / "setenv.bat"), "old bat");
    EXPECT_NE(read_file(bin_ / "setenv.sh").find("HEAP="), std::string::npos);
  }

  // A template file missing from the folder: an IoError that is no MissingFileError.
  fs::remove(templates_.folder() / "setenv.bat.j2");
  {
    log::Capture capture;
    try {
      generate();
      ADD_FAILURE() << "no error";
    } catch (const MissingFileError&) {
      ADD_FAILURE() << "a missing template is no MissingFileError";
    } catch (const IoError& error) {
      // The IoError message is just the template file name, and the log prefixes it with the
      // script being written.
      EXPECT_EQ(error.message(), "setenv.bat.j2");
      EXPECT_EQ(capture.messages(kChannel, "ERROR"),
                (std::vector<std::string>{"Error writing setenv.bat: setenv.bat.j2"}));
    }
  }

  // Once set up, the engine keeps its folder: a removed folder is not searched for again.
  fs::create_directories(templates_.root() / "templates");
  fs::copy(testing::source_templates_dir(), templates_.root() / "templates");
  fs::remove_all(templates_.folder());
  // The placeholder is restored so earlier_scripts_whole can show that this failure wrote nothing.
  write_file(bin_ / "setenv.sh", "old sh");
  try {
    generate();
    ADD_FAILURE() << "no error";
  } catch (const MissingFileError&) {
    ADD_FAILURE() << "a missing template is no MissingFileError";
  } catch (const IoError& error) {
    EXPECT_EQ(error.message(), "setenv.sh.j2");
  }
  EXPECT_TRUE(earlier_scripts_whole());
}

// With a bin folder that does not exist, the write of setenv.sh fails first. The file-system error
// surfaces as MissingFileError with errno-style text naming the script path.
TEST_F(GenerateSetEnvScripts, UnwritableBinFolderFailsWithTheFileSystemError) {
  const fs::path missing_bin = env_ / "jmeter" / "gone" / "bin";
  log::Capture capture;
  try {
    JvmConfigService::generate_set_env_scripts(jvm_json_, missing_bin);
    ADD_FAILURE() << "no error";
  } catch (const MissingFileError& error) {
    EXPECT_EQ(error.message(), "[Errno 2] No such file or directory: '" +
                                   (missing_bin / "setenv.sh").string() + "'");
    EXPECT_EQ(capture.messages(kChannel, "ERROR"),
              (std::vector<std::string>{"Error writing setenv.sh: " + error.message()}));
  }
}

}  // namespace
}  // namespace vornelle
