// setenv.sh run for real by stand-ins of JMeter's start scripts, and setenv.bat
// checked as text and against a model of how cmd reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "core/settings.h"
#include "core/subprocess.h"
#include "services/jvm_config_service.h"
#include "support/temp_dir.h"
#include "support/templates.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::InstalledTemplates;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// bin/jmeter as JMeter 4.0 and later has it, reduced to what concerns setenv.sh:
// JMETER_HOME from its own location, setenv.sh sourced, defaults for HEAP and
// GC_ALGO only when empty, HEAP and GC_ALGO left out when JMETER_COMPLETE_ARGS
// is set, every variable expanded unquoted. Prints the java command, each
// argument ended by a NUL character so that line breaks inside one show.
constexpr const char* kStandInJmeter = R"(#!/bin/sh
PRGDIR=`dirname "$0"`
[ -z "$JMETER_HOME" ] && JMETER_HOME=`cd "$PRGDIR/.." >/dev/null; pwd`
if [ -r "${JMETER_HOME}/bin/setenv.sh" ]; then
  . "${JMETER_HOME}/bin/setenv.sh"
fi
: "${HEAP:="-Xms1g -Xmx1g -XX:MaxMetaspaceSize=256m"}"
: "${GC_ALGO:="-XX:+UseG1GC -XX:MaxGCPauseMillis=100 -XX:G1ReservePercent=20"}"
if [ -z "${JMETER_COMPLETE_ARGS}" ]; then
  ARGS="$HEAP $GC_ALGO"
else
  ARGS=""
fi
printf '%s\0' "$JAVA_HOME/bin/java" $ARGS $JVM_ARGS
)";

// bin/jmeter.sh: puts its own options in front of JVM_ARGS, sets
// JMETER_COMPLETE_ARGS and runs bin/jmeter; it does not read setenv.sh.
constexpr const char* kStandInJmeterSh = R"(#!/bin/sh
PRGDIR=`dirname "$0"`
JMETER_COMPLETE_ARGS=true
JVM_ARGS="--add-opens=java.base/java.lang=ALL-UNNAMED $JVM_ARGS"
export JVM_ARGS JMETER_COMPLETE_ARGS
"${PRGDIR}/jmeter" "$@"
)";

// These match the := defaults in the bin/jmeter script, split into words. They appear in a direct
// start only when the matching setenv value is empty.
const std::vector<std::string> kDefaultHeap = {"-Xms1g", "-Xmx1g", "-XX:MaxMetaspaceSize=256m"};
const std::vector<std::string> kDefaultGc = {"-XX:+UseG1GC", "-XX:MaxGCPauseMillis=100",
                                             "-XX:G1ReservePercent=20"};
// jmeter.sh puts this option in front of JVM_ARGS, so it must come before everything that
// setenv.sh appends.
const char* const kAddOpens = "--add-opens=java.base/java.lang=ALL-UNNAMED";

// Word splitting as sh does it with the default IFS.
std::vector<std::string> words(const std::string& text) {
  // Only space, tab and newline separate words, so a carriage return stays inside a word, as it
  // would in sh.
  std::vector<std::string> out;
  std::string word;
  // Appending one blank flushes the last word, so no separate check is needed after the loop.
  for (const char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// Splits the output at each NUL. Text after the last NUL is dropped, which is nothing when printf
// ends every argument with one, and empty output gives no arguments.
std::vector<std::string> arguments(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// An environment in a working directory: a JDK in the shared JDK folder, a
// JMeter bundle with stand-in start scripts, jvm.json, and a working folder
// elsewhere from which JMeter is started.
class SetenvSh : public ::testing::Test {
 protected:
  // Every test starts with this JDK folder. AnyJavaHomeFolderNameIsData installs a second one and
  // points java_home_ at it.
  void SetUp() override { install_jdk("jdk-17.0.9+9"); }

  void install_jdk(const std::string& folder) {
    // java_home_ is relative to the working directory, as jvm.json stores it, and generate writes
    // it unchanged.
    java_home_ = "resources/jdk/temurin-jdk17/" + folder;
    // The java file only needs to exist and be executable, because the scripts print its path
    // instead of running it.
    write_file(wd_ / java_home_ / "bin" / "java", "#!/bin/sh\n");
    fs::permissions(wd_ / java_home_ / "bin" / "java", static_cast<fs::perms>(0755));
    write_file(bin_ / "jmeter", kStandInJmeter);
    write_file(bin_ / "jmeter.sh", kStandInJmeterSh);
    fs::permissions(bin_ / "jmeter", static_cast<fs::perms>(0755));
    fs::permissions(bin_ / "jmeter.sh", static_cast<fs::perms>(0755));
    // Files that an unquoted * or [a-z]* would expand to.
    write_file(elsewhere_ / "-Dglob=oops", "");
    write_file(elsewhere_ / "-Dr=z", "");
  }

  // Writes jvm.json under environments/e1 and has the service render both setenv scripts from it
  // into bin_.
  void generate(const std::string& heap, const std::string& gc_algo, const std::string& jvm_args) {
    Json jvm = {
        {"java_home", java_home_}, {"heap", heap}, {"gc_algo", gc_algo}, {"jvm_args", jvm_args}};
    write_file(wd_ / "environments" / "e1" / "jvm.json", jvm.dump());
    JvmConfigService::generate_set_env_scripts(wd_ / "environments" / "e1" / "jvm.json", bin_);
  }

  // Runs a start script under /bin/sh from the other working folder with a
  // clean environment that names another Java home.
  std::vector<std::string> start(const char* script, const char* preset_jvm_args) {
    // env -i drops the test's own environment, so only these variables reach the scripts. The
    // unrelated JAVA_HOME must be overridden by setenv.sh.
    std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin",
                                     "HOME=" + tmp_.path().string(), "JAVA_HOME=/opt/other-jdk"};
    if (preset_jvm_args) argv.push_back(std::string("JVM_ARGS=") + preset_jvm_args);
    // "sh" fills $0, elsewhere_ is $1 and the script path is $2. The inner shell changes folder
    // and execs the script without the bundle folder's blanks or $HOME passing through splitting
    // or expansion.
    append(argv, {"/bin/sh", "-c", "cd \"$1\" && exec /bin/sh \"$2\"", "sh", elsewhere_.string(),
                  (bin_ / script).string()});
    // A non-zero exit or any stderr output fails the test. stdout is then split at its NULs into
    // the java command.
    const ProcessOutput output = run_process(argv, std::chrono::seconds(20));
    EXPECT_EQ(output.exit_status, 0) << output.standard_error;
    EXPECT_EQ(output.standard_error, "");
    return arguments(output.standard_output);
  }

  // Every injected command in the test values is "touch x". A file x in any folder a shell could
  // have used as its current directory means that command ran.
  bool ran_something() {
    for (const auto& folder : {elsewhere_, bin_, tmp_.path(), wd_}) {
      if (fs::exists(folder / "x")) return true;
    }
    return false;
  }

  // The java command must be the environment's java, not the inherited one.
  void expect_java(const std::vector<std::string>& command) {
    ASSERT_FALSE(command.empty());
    std::error_code ec;
    // equivalent compares the resolved files, because the printed path reaches java through
    // JMETER_HOME and a ../ chain rather than as wd_'s text. ec makes a missing path give false
    // instead of throwing.
    EXPECT_TRUE(fs::equivalent(command[0], wd_ / java_home_ / "bin" / "java", ec)) << command[0];
  }

  InstalledTemplates templates_;
  TempDir tmp_;
  // Declaration order makes tmp_ exist before wd_, settings_ and the paths built from them are
  // initialised.
  fs::path wd_ = tmp_.path() / "wd";
  ScopedSettings settings_{{wd_, "https://127.0.0.1:9"}};
  // A bundle folder whose name would mean something to an unquoting shell.
  fs::path bin_ = wd_ / "environments" / "e1" / "jmeter" / "apache-jmeter 5.6.3 $HOME" / "bin";
  fs::path elsewhere_ = tmp_.path() / "elsewhere";
  std::string java_home_;
};

TEST_F(SetenvSh, BringsJavaAndOptionsToBothStartPaths) {
  struct Case {
    std::string heap, gc_algo, jvm_args;
  };
  // The rows cover, in order: decimal memory sizes, command substitution, command separators and
  // redirections, quotes, line breaks, glob and variable syntax, and all values empty.
  const Case cases[] = {
      {"-Xms1g -Xmx2g -XX:MaxDirectMemorySize=0.5g", "-XX:+UseZGC -XX:SoftMaxHeapSize=1.5g",
       "-Da=1 -Db=2.5m"},
      {"-Xmx1g $(touch x)", "-XX:+UseZGC `touch x`", "-Dc=$(touch${IFS}x) -Dd=`touch x` $(x)"},
      {"-Da=1;touch x", "-Db=2 && touch x || touch x", "-Dc=3 | touch x > x < x & -Dd=4"},
      {"-Dq='single'", "-Dd=\"double\" -De=it's", "-Df='\\'' -Dg=\"\\\"\" '"},
      {"-Xms1g\n-Xmx2g", "\ntouch x\n", "-Da=1\r\ntouch x\t-Db=2"},
      {"-Dglob=*", "-Dq=? -Dr=[a-z]*", "-Dhome=$HOME -Dpath=${PATH} -Dback=\\ -Dtilde=~"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.heap + " | " + c.gc_algo + " | " + c.jvm_args);
    generate(c.heap, c.gc_algo, c.jvm_args);
    // Expected words use the same normalisation the service applies to heap and JVM args, while
    // gc_algo is compared unnormalised. The words are split as sh would split them, because
    // bin/jmeter expands these values unquoted.
    const auto heap = words(JvmConfigService::normalize_memory_value(c.heap));
    const auto gc_algo = words(c.gc_algo);
    const auto jvm_args = words(JvmConfigService::normalize_memory_value(c.jvm_args));

    // In a direct start, setenv.sh's HEAP and GC_ALGO replace the defaults unless they are empty.
    // JVM_ARGS keeps the preset value ahead of what setenv.sh appends.
    const auto direct = start("jmeter", "-Dpreset=1");
    expect_java(direct);
    std::vector<std::string> expected = {direct.empty() ? "" : direct[0]};
    append(expected, heap.empty() ? kDefaultHeap : heap);
    append(expected, gc_algo.empty() ? kDefaultGc : gc_algo);
    append(expected, {"-Dpreset=1"});
    append(expected, jvm_args);
    EXPECT_EQ(direct, expected);

    // Through jmeter.sh, JMETER_COMPLETE_ARGS is set, so bin/jmeter drops HEAP and GC_ALGO and
    // setenv.sh appends them to JVM_ARGS instead. No defaults appear, even when a value is empty.
    const auto wrapped = start("jmeter.sh", "-Dpreset=1");
    expect_java(wrapped);
    expected = {wrapped.empty() ? "" : wrapped[0], kAddOpens, "-Dpreset=1"};
    append(expected, heap);
    append(expected, gc_algo);
    append(expected, jvm_args);
    EXPECT_EQ(wrapped, expected);

    EXPECT_FALSE(ran_something());
  }
}

TEST_F(SetenvSh, AppendsToAnEmptyJvmArgsWithoutALeadingBlank) {
  // With JVM_ARGS unset, ${JVM_ARGS:+$JVM_ARGS } expands to nothing, so the appended value is the
  // only word and has no blank in front of it.
  generate("", "", "-Da=1");
  const auto command = start("jmeter", nullptr);
  EXPECT_EQ(command.back(), "-Da=1");
  const std::string sh = read_file(bin_ / "setenv.sh");
  // The value is a single-quoted literal joined directly after the double-quoted prefix.
  EXPECT_NE(sh.find("JVM_ARGS=\"${JVM_ARGS:+$JVM_ARGS }\"'-Da=1'"), std::string::npos) << sh;
}

TEST_F(SetenvSh, AnyJavaHomeFolderNameIsData) {
  // The folder name holds command substitutions, quotes, separators, a glob, a backslash, a
  // newline and a tab. java must still resolve to this folder from both start paths, and nothing
  // may run.
  install_jdk("jdk $(touch x) `touch x` 'q' \"d\" ;&|* \\\nnext\tend");
  generate("-Xmx1g", "", "");
  expect_java(start("jmeter", nullptr));
  expect_java(start("jmeter.sh", nullptr));
  EXPECT_FALSE(ran_something());
}

// Only a Java home on another drive (Windows) reaches the scripts absolute;
// setenv.sh takes such a path as it is.
TEST_F(SetenvSh, AnAbsoluteJavaHomeIsUsedAsItIs) {
  const std::string absolute = (wd_ / java_home_).string();
  JvmConfigService::render_and_write_setenv_sh(SetenvContext{"", absolute, "", "", ""},
                                               bin_ / "setenv.sh");
  const auto command = start("jmeter", nullptr);
  ASSERT_FALSE(command.empty());
  // The check is textual, because an absolute home gets no $JMETER_HOME/bin prefix.
  EXPECT_EQ(command[0], absolute + "/bin/java");
}

TEST_F(SetenvSh, WholeTextForTheDefaults) {
  // In the expected text, 1.0g in HEAP becomes 1024m. The relative Java home climbs five levels
  // from the bin folder (bundle, jmeter, e1, environments, wd) and is resolved against
  // $JMETER_HOME/bin.
  generate(
      "-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
      "-XX:MaxDirectMemorySize=1.0g",
      "-XX:+UseZGC -XX:SoftMaxHeapSize=10g", "-XX:+AlwaysPreTouch -Djava.net.preferIPv4Stack=true");
  EXPECT_EQ(read_file(bin_ / "setenv.sh"),
            R"(# Java and JVM options of this JMeter environment. bin/jmeter reads this file
# each time JMeter starts, also when it is started through jmeter.sh.
# Written by the Vornelle Environment Manager from the environment's JVM
# settings; edits made here last only until those settings are saved again.
# Every value below is one single-quoted word: it is data, never code.
: settings file ')" +
                (wd_ / "environments/e1/jvm.json").string() +
                R"('

# JMeter expands HEAP, GC_ALGO and JVM_ARGS unquoted; with pathname expansion
# off, an option holding * or ? reaches Java as written.
set -f

# A relative Java home is relative to this bin folder, wherever JMeter is
# started from.
setenv_java_home='../../../../../resources/jdk/temurin-jdk17/jdk-17.0.9+9'
case $setenv_java_home in
  /*) JAVA_HOME=$setenv_java_home ;;
  *) JAVA_HOME=$JMETER_HOME/bin/$setenv_java_home ;;
esac
export JAVA_HOME
unset setenv_java_home

HEAP='-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m -XX:MaxDirectMemorySize=1024m'
# Started through jmeter.sh, bin/jmeter passes only JVM_ARGS on to Java.
if [ -n "${JMETER_COMPLETE_ARGS-}" ]; then JVM_ARGS="${JVM_ARGS:+$JVM_ARGS }$HEAP"; fi

GC_ALGO='-XX:+UseZGC -XX:SoftMaxHeapSize=10g'
if [ -n "${JMETER_COMPLETE_ARGS-}" ]; then JVM_ARGS="${JVM_ARGS:+$JVM_ARGS }$GC_ALGO"; fi

JVM_ARGS="${JVM_ARGS:+$JVM_ARGS }"'-XX:+AlwaysPreTouch -Djava.net.preferIPv4Stack=true'
)");
}

// --- setenv.bat ---------------------------------------------------------------

// A model of how cmd reads one line of a batch file with delayed expansion off
// (its default, which jmeter.bat keeps): first %-expansion (%% gives %, %NAME%
// the variable's text, never scanned again), then a left-to-right scan in
// which " switches quoting on and off and, outside quotes, ^ makes the next
// character plain while & | < > and, inside a parenthesised block, ) would end
// the command.
struct CmdLine {
  // text is what the command would receive after both passes. ends_early marks any point where cmd
  // would cut the command short or join it to the next line.
  std::string text;
  bool ends_early = false;
};

CmdLine read_cmd_line(const std::string& line, const std::map<std::string, std::string>& variables,
                      bool in_block) {
  std::string expanded;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      expanded += line[i];
    } else if (i + 1 < line.size() && line[i + 1] == '%') {
      expanded += '%';
      ++i;
    } else {
      // A lone % opens a reference that runs to the next %, and an undefined name expands to
      // nothing. A % with no closing partner ends the expansion there, and the rest of the line is
      // dropped.
      const size_t close = line.find('%', i + 1);
      const auto found = variables.find(line.substr(i + 1, close - i - 1));
      if (close == std::string::npos) break;
      if (found != variables.end()) expanded += found->second;
      i = close;
    }
  }
  CmdLine out;
  bool quoted = false;
  // This second pass also scans the text brought in by %NAME%. That is why setenv.bat must escape
  // each value once for every time cmd will read it.
  for (size_t i = 0; i < expanded.size(); ++i) {
    const char c = expanded[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '^') {
      // A trailing caret would escape the line break. Any other caret is removed and the following
      // character is kept literally, even when it is another caret.
      if (i + 1 == expanded.size()) out.ends_early = true;  // would join the next line
      if (i + 1 < expanded.size()) out.text += expanded[++i];
      continue;
    } else if (!quoted &&
               (c == '&' || c == '|' || c == '<' || c == '>' || (in_block && c == ')'))) {
      out.ends_early = true;
    } else if (c == '\n' || c == '\r') {
      out.ends_early = true;
    }
    out.text += c;
  }
  return out;
}

// The value of NAME after the "set NAME=..." line of `script` has run.
std::string value_set_by(const std::string& script, const std::string& name,
                         std::map<std::string, std::string>& variables) {
  // The leading newline anchors the match at a line start. Only the first such line is read, so
  // setenv.bat's later line that clears VORNELLE_JAVA_HOME is never reached.
  const std::string prefix = "\nset " + name + "=";
  const auto start = script.find(prefix);
  // A name with no set line yields an empty value and leaves variables unchanged.
  if (start == std::string::npos) return "";
  const auto end = script.find('\n', start + 1);
  const CmdLine line = read_cmd_line(
      script.substr(start + prefix.size(), end - start - prefix.size()), variables, false);
  EXPECT_FALSE(line.ends_early) << name;
  variables[name] = line.text;
  return line.text;
}

// Renders setenv.bat straight from a SetenvContext, without jvm.json. As the expected texts show,
// the fields are, in order, the settings file, Java home, heap, GC options and JVM args.
class SetenvBat : public ::testing::Test {
 protected:
  std::string render(const SetenvContext& context) {
    JvmConfigService::render_and_write_setenv_bat(context, tmp_ / "setenv.bat");
    return read_file(tmp_ / "setenv.bat");
  }

  InstalledTemplates templates_;
  TempDir tmp_;
};

TEST_F(SetenvBat, WholeTextForTheDefaults) {
  // Here the settings path appears only in a rem line. The Java home is resolved against the
  // script's folder through pushd "%~dp0" and for's %%~fI. HEAP and GC_ALGO stay plain because
  // they hold no special characters, and the % of gc_%p.log is doubled.
  const std::string text = render(SetenvContext{
      "C:\\Users\\me\\AppData\\Roaming\\.vornelle-environment-manager\\environments\\e1\\jvm.json",
      "..\\..\\..\\..\\..\\resources\\jdk\\temurin-jdk17\\jdk-17.0.9+9",
      "-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m "
      "-XX:MaxDirectMemorySize=1024m",
      "-XX:+UseZGC -XX:SoftMaxHeapSize=10g",
      "-XX:+AlwaysPreTouch -Xlog:gc*:file=gc_%p.log -Djava.net.preferIPv4Stack=true"});
  EXPECT_EQ(text,
            R"(rem Java and JVM options of this JMeter environment. jmeter.bat calls this
rem file each time JMeter starts.
rem Written by the Vornelle Environment Manager from the environment's JVM
rem settings; edits made here last only until those settings are saved again.
rem Settings file: "C:\Users\me\AppData\Roaming\.vornelle-environment-manager\environments\e1\jvm.json"
rem Values are escaped for cmd: a caret before each special character for
rem every time cmd reads them, percent signs doubled, line breaks as blanks.

rem A relative Java home is relative to this bin folder, wherever JMeter is
rem started from. java.exe from it runs JMeter and answers jmeter.bat's
rem version check, which looks for java on PATH. Quotes are left out of PATH
rem here: cmd would take one as the end of the quoted text.
set VORNELLE_JAVA_HOME=..\..\..\..\..\resources\jdk\temurin-jdk17\jdk-17.0.9+9
pushd "%~dp0"
for %%I in ("%VORNELLE_JAVA_HOME%") do set "JAVA_HOME=%%~fI"
popd
set VORNELLE_JAVA_HOME=
set "JM_LAUNCH=%JAVA_HOME%\bin\java.exe"
set "PATH=%JAVA_HOME%\bin;%PATH:"=%"

rem jmeter.bat copies HEAP and GC_ALGO into ARGS inside an if-block and then
rem expands ARGS on its java line: cmd parses these values twice more.
set HEAP=-Xms6g -Xmx12g -XX:MetaspaceSize=256m -XX:MaxMetaspaceSize=512m -XX:MaxDirectMemorySize=1024m

set GC_ALGO=-XX:+UseZGC -XX:SoftMaxHeapSize=10g

rem jmeter.bat expands JVM_ARGS once, on its java line.
set JVM_ARGS=%JVM_ARGS% -XX:+AlwaysPreTouch -Xlog:gc*:file=gc_%%p.log -Djava.net.preferIPv4Stack=true
)");
}

// Carets grow with the number of reads. HEAP and GC_ALGO are read three times, so a special
// character gets 2^3-1 = 7 carets and a literal caret becomes 2^3 = 8. JVM_ARGS is read twice,
// giving 3 and 4. Every % is doubled, each CR or LF becomes a blank, and !x! stays as it is.
TEST_F(SetenvBat, HostileValuesAreWrittenAsData) {
  struct Case {
    std::string value;
    std::string heap_line;      // after "set HEAP="
    std::string jvm_args_line;  // after "set JVM_ARGS=%JVM_ARGS% "
  };
  const Case cases[] = {
      {"-Da=1 & calc", "-Da=1 ^^^^^^^& calc", "-Da=1 ^^^& calc"},
      {"a|b<c>d", "a^^^^^^^|b^^^^^^^<c^^^^^^^>d", "a^^^|b^^^<c^^^>d"},
      {"-Dp=(x) %PATH% 100%", "-Dp=^^^^^^^(x^^^^^^^) %%PATH%% 100%%",
       "-Dp=^^^(x^^^) %%PATH%% 100%%"},
      {"\"q\" ^ !x!", "^^^^^^^\"q^^^^^^^\" ^^^^^^^^ !x!", "^^^\"q^^^\" ^^^^ !x!"},
      {"-Da=1\r\ncalc\n", "-Da=1  calc ", "-Da=1  calc "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The same value goes into heap, GC and JVM args, and GC_ALGO is escaped exactly like HEAP.
    const std::string text = render(SetenvContext{"", "", c.value, c.value, c.value});
    EXPECT_NE(text.find("\nset HEAP=" + c.heap_line + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nset GC_ALGO=" + c.heap_line + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nset JVM_ARGS=%JVM_ARGS% " + c.jvm_args_line + "\n"), std::string::npos);
  }
}

// setenv.bat's values, read as cmd reads them, then through jmeter.bat's two
// lines that use them: they arrive on the java line exactly as written and
// nothing ends a command early on the way.
TEST_F(SetenvBat, ValuesArriveOnJmeterBatsJavaLineAsWritten) {
  // These are jmeter.bat's two lines as the model needs them. ARGS is built inside an if-block,
  // then the java line expands ARGS and JVM_ARGS.
  const std::string kArgsLine =
      "%JAVA9_OPTS% %DUMP% %HEAP% %VERBOSE_GC% %GC_ALGO% %DDRAW% %SYSTEM_PROPS% "
      "%JMETER_LANGUAGE% %RUN_IN_DOCKER%";
  const std::string kJavaLine =
      "%JM_START% \"%JM_LAUNCH%\" %ARGS% %JVM_ARGS% -jar \"%JMETER_BIN%ApacheJMeter.jar\"";
  const std::string values[] = {
      "-Xms1g -Xmx2g",
      "-Da=1 & calc & rem (x)",
      "-Dq=\"a & b\" -Dr=\"c) ^\" -Ds=\"",
      "a|b<c>d ^^ ^ %PATH% %% !x! ; , =",
      "-Dpath=\"C:\\Program Files (x86)\\R&D\\\" -Xlog:gc*:file=gc_%p.log",
      ")",
      "\"",
      "^",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // The suffixes tell the three values apart on the final line. JVM_ARGS is undefined
    // beforehand, so its set line leaves a leading blank before -Dpreset=1.
    const std::string script =
        render(SetenvContext{"", "", value, value + " gc", "-Dpreset=1 " + value + " args"});
    // These are values jmeter.bat would already hold. The other names on the two lines are
    // undefined and expand to nothing, which produces the runs of blanks in the expected line.
    std::map<std::string, std::string> variables = {
        {"DUMP", "-XX:+HeapDumpOnOutOfMemoryError"},
        {"JMETER_LANGUAGE", "-Duser.language=\"en\" -Duser.region=\"EN\""},
        {"JM_LAUNCH", "C:\\jdk\\bin\\java.exe"},
        {"JMETER_BIN", "C:\\jmeter\\bin\\"},
        {"PATH", "C:\\Windows"},
    };
    EXPECT_EQ(value_set_by(script, "HEAP", variables).empty(), false);
    value_set_by(script, "GC_ALGO", variables);
    value_set_by(script, "JVM_ARGS", variables);

    // ARGS is read as inside the if-block, where an unescaped ) would also end the command. The
    // result becomes %ARGS% on the java line.
    const CmdLine args = read_cmd_line(kArgsLine, variables, /*in_block=*/true);
    EXPECT_FALSE(args.ends_early);
    variables["ARGS"] = args.text;
    const CmdLine java = read_cmd_line(kJavaLine, variables, false);
    EXPECT_FALSE(java.ends_early);
    // Each value must arrive exactly as written, including a lone quote, a lone caret or a lone
    // parenthesis.
    EXPECT_EQ(java.text, " \"C:\\jdk\\bin\\java.exe\"  -XX:+HeapDumpOnOutOfMemoryError " + value +
                             "  " + value +
                             " gc   -Duser.language=\"en\" -Duser.region=\"EN\"   -Dpreset=1 " +
                             value + " args -jar \"C:\\jmeter\\bin\\ApacheJMeter.jar\"");
  }
}

TEST_F(SetenvBat, JavaHomeIsAPathInsideQuotes) {
  const std::string text =
      render(SetenvContext{"C:\\a\"b&c\\jvm.json", "..\\jdk (x86) & \"R&D\" 100%", "", "", ""});
  // In the rem line, the quote inside the settings path is dropped and & is escaped.
  EXPECT_NE(text.find("\nrem Settings file: \"C:\\ab^&c\\jvm.json\"\n"), std::string::npos) << text;
  std::map<std::string, std::string> variables;
  // The Java home keeps &, its parentheses and % but loses its quotes, so the for loop's own
  // quotes enclose it whole.
  EXPECT_EQ(value_set_by(text, "VORNELLE_JAVA_HOME", variables), "..\\jdk (x86) & R&D 100%");
  const CmdLine loop = read_cmd_line(
      "for %%I in (\"%VORNELLE_JAVA_HOME%\") do set \"JAVA_HOME=%%~fI\"", variables, false);
  EXPECT_FALSE(loop.ends_early);
  // Inside the loop's quotes, the expanded & and parentheses are plain text, so the loop neither
  // ends early nor alters the path.
  EXPECT_EQ(loop.text, "for %I in (\"..\\jdk (x86) & R&D 100%\") do set \"JAVA_HOME=%~fI\"");
  // Empty heap, GC and JVM args produce no set lines, so whatever HEAP, GC_ALGO and JVM_ARGS
  // already hold is left alone.
  for (const char* absent : {"HEAP", "GC_ALGO", "JVM_ARGS"}) {
    EXPECT_EQ(text.find(std::string("\nset ") + absent), std::string::npos) << absent;
  }
}

}  // namespace
}  // namespace vornelle
