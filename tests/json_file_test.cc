#include "core/json_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/exceptions.h"
#include "support/temp_dir.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(JsonWriters, GeneralEscapesNonAsciiAndRecordKeepsIt) {
  TempDir tmp;
  Json doc = Json::object();
  doc["env_name"] = "Ünïcödé";
  doc["list"] = Json::array();
  doc["empty"] = Json::object();
  write_json_file(tmp / "general.json", doc);
  write_json_record(tmp / "record.json", doc);
  EXPECT_EQ(read_file(tmp / "general.json"),
            "{\n  \"env_name\": \"\\u00dcn\\u00efc\\u00f6d\\u00e9\",\n  \"list\": [],\n"
            "  \"empty\": {}\n}");
  EXPECT_EQ(read_file(tmp / "record.json"),
            "{\n  \"env_name\": \"Ünïcödé\",\n  \"list\": [],\n  \"empty\": {}\n}");
  EXPECT_EQ(read_json_file(tmp / "general.json"), read_json_file(tmp / "record.json"));
}

TEST(JsonWriters, ReplaceAtomicallyAndLeaveNoSiblings) {
  TempDir tmp;
  const fs::path path = tmp / "doc.json";
  write_json_file(path, Json{{"a", 1}});
  write_json_file(path, Json{{"b", 2}});
  EXPECT_EQ(read_json_file(path), Json({{"b", 2}}));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A writer killed before its rename leaves its sibling file; the next write
// of the same file removes it once its writer is gone and it has aged, and
// leaves every other file alone.
TEST(JsonWriters, NextWriteRemovesSiblingsOfKilledWriters) {
  TempDir tmp;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child);
  const std::string alive = std::to_string(::getppid());

  const auto sibling = [&](const std::string& name, bool aged) {
    write_file(tmp / name, "partial");
    if (aged) {
      const auto past = fs::file_time_type::clock::now() - std::chrono::minutes(5);
      fs::last_write_time(tmp / name, past);
    }
    return tmp / name;
  };
  const fs::path orphan = sibling(".doc.json." + gone + ".3.tmp", true);
  const std::vector<fs::path> kept = {
      sibling(".doc.json." + gone + ".4.tmp", false),     // too recent
      sibling(".doc.json." + alive + ".5.tmp", true),     // its writer runs
      sibling(".other.json." + gone + ".6.tmp", true),    // another file's
      sibling(".doc.json." + gone + ".x.tmp", true),      // not our form
      sibling(".doc.json." + gone + ".7.tmp.keep", true),
  };
  write_json_file(tmp / "doc.json", Json{{"a", 1}});
  EXPECT_FALSE(fs::exists(orphan));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(read_json_file(tmp / "doc.json"), Json({{"a", 1}}));
}

TEST(JsonWriters, FailureInMissingFolderIsMissingFileError) {
  TempDir tmp;
  EXPECT_THROW(write_json_file(tmp / "no" / "doc.json", Json::object()), MissingFileError);
}

TEST(JsonReaders, ErrorKinds) {
  TempDir tmp;
  EXPECT_THROW(read_json_file(tmp / "missing.json"), MissingFileError);
  testing::write_file(tmp / "bad.json", "{not json");
  try {
    read_json_file(tmp / "bad.json");
    ADD_FAILURE();
  } catch (const JsonParseError& e) {
    EXPECT_EQ(e.message().rfind("parse error", 0), 0u) << e.message();
  }
  testing::write_file(tmp / "latin1.json", "\"\xe9\"");
  EXPECT_THROW(read_json_file(tmp / "latin1.json"), JsonParseError);
}

// Copying or printing a deeper document would recurse past a thread's stack.
TEST(JsonReaders, NestingIsLimitedTo512Levels) {
  const auto nested = [](int levels, const char* open, const char* inner, const char* close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    text += inner;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  const Json deepest = parse_json(nested(512, "[", "", "]"));
  EXPECT_EQ(Json(deepest).dump().size(), 1024u);
  EXPECT_EQ(parse_json(nested(512, "{\"a\":", "0", "}")).dump().size(), 512u * 6 + 1);
  for (const std::string& text :
       {nested(513, "[", "", "]"), nested(100000, "[", "", "]"),
        nested(513, "{\"a\":", "0", "}"), std::string(100000, '[')}) {
    SCOPED_TRACE(text.size());
    try {
      parse_json(text);
      ADD_FAILURE();
    } catch (const JsonParseError& e) {
      EXPECT_EQ(e.message(), "parse error: nested deeper than 512 levels");
    }
  }
}

TEST(EmptyValues, MatchTheFalsyJsonValues) {
  for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    EXPECT_TRUE(is_empty_value(Json::parse(text))) << text;
  }
  for (const char* text : {"true", "1", "-1", "0.5", "\" \"", "[0]", "{\"a\":null}"}) {
    EXPECT_FALSE(is_empty_value(Json::parse(text))) << text;
  }
}

}  // namespace
}  // namespace vornelle
