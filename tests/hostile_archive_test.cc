// A corpus of hostile archives, each shape tried as tar, tar.gz and zip:
// nothing lands outside the target folder, and what is refused is refused
// with its error and the "Error extracting" record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/exceptions.h"
#include "core/logging.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"
#include "utils/archive.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::TempDir;

// The folders of one run: {tmp}/parent/target is extracted into, and
// {tmp}/outside/victim is what a hostile archive wants to reach.
struct Places {
  fs::path tmp;
  fs::path parent;
  fs::path target;
  fs::path outside;
};

// What extracting one archive must end in.
struct Outcome {
  // The error's text with {target}, {parent} and {outside} filled in; empty
  // when the archive extracts.
  std::string error;
  std::string type = "Error";
  // Files that stand inside the target afterwards, with their content.
  std::map<std::string, std::string> files = {};
};

Outcome refused(std::string error, std::string type = "Error") {
  return Outcome{std::move(error), std::move(type)};
}

Outcome extracted(std::map<std::string, std::string> files) {
  return Outcome{"", "", std::move(files)};
}

struct HostileCase {
  std::string label;
  std::function<ArchiveBuilder(const Places&)> archive;
  // Nothing when the format cannot hold the shape.
  std::optional<Outcome> tar;  // for tar and tar.gz alike
  std::optional<Outcome> zip;
  // Entries made inside the target before extracting.
  std::map<std::string, std::string> links_before = {};  // name -> link text
  std::vector<std::string> hard_links_to_victim = {};
  std::vector<std::string> fifos = {};
  // Zip members given a Unix file type in the central directory.
  std::map<std::string, mode_t> zip_modes = {};
};

std::string fill(std::string text, const Places& places) {
  const std::map<std::string, std::string> values = {{"{target}", places.target.string()},
                                                     {"{parent}", places.parent.string()},
                                                     {"{outside}", places.outside.string()}};
  for (const auto& [key, value] : values) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Inodes of the regular files under `root`, except below `skip`.
std::set<ino_t> file_inodes(const fs::path& root, const fs::path& skip) {
  std::set<ino_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert(st.st_ino);
  }
  return out;
}

std::vector<HostileCase> corpus() {
  // 20 components of 250 bytes: each one allowed, the whole past PATH_MAX.
  std::string deep_folder;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) deep_folder += "/";
    deep_folder += std::string(249, 'd') + static_cast<char>('a' + i);
  }
  const std::string long_name(256, 'n');
  // Climbs above the target through folders that do not exist.
  const std::string long_link = repeat("x/", 1500) + repeat("../", 1502) + "outside";
  const std::string outside_error =
      "Archive member '{member}' would be extracted to '{place}', which is outside the target "
      "folder";
  const auto outside = [&](const std::string& member, const std::string& place) {
    std::string text = outside_error;
    text.replace(text.find("{member}"), 8, member);
    text.replace(text.find("{place}"), 7, place);
    return text;
  };
  const auto links_out = [](const std::string& member, const std::string& place) {
    return "Archive member '" + member + "' would link to '" + place +
           "', which is outside the target folder";
  };
  const std::string not_a_folder = "[Errno 20] Not a directory: '{target}/";

  return {
      {"dot-dot", [](const Places&) { return ArchiveBuilder().file("../evil", "e"); },
       refused(outside("../evil", "{parent}/evil")), extracted({{"evil", "e"}})},
      {"dot-dot-deep",
       [](const Places&) { return ArchiveBuilder().file("a/b/../../../evil", "e"); },
       refused(outside("a/b/../../../evil", "{parent}/evil")), extracted({{"a/b/evil", "e"}})},
      // A sibling whose name starts with the target's must not count as inside.
      {"dot-dot-to-prefix-sibling",
       [](const Places&) { return ArchiveBuilder().file("../target-sibling/x", "e"); },
       refused(outside("../target-sibling/x", "{parent}/target-sibling/x")),
       extracted({{"target-sibling/x", "e"}})},
      {"absolute-name-of-the-victim",
       [](const Places& p) { return ArchiveBuilder().file((p.outside / "victim").string(), "e"); },
       extracted({{"{outside}/victim", "e"}}), extracted({{"{outside}/victim", "e"}})},
      {"absolute-dot-dot", [](const Places&) { return ArchiveBuilder().file("/../evil", "e"); },
       refused(outside("/../evil", "{parent}/evil")), extracted({{"evil", "e"}})},
      {"backslash-dots", [](const Places&) { return ArchiveBuilder().file("..\\..\\evil", "e"); },
       // A backslash is a plain character in a tar name; the zip reader
       // takes it for a separator, and the ".." parts then go.
       extracted({{"..\\..\\evil", "e"}}), extracted({{"evil", "e"}})},
      {"symlink-out-then-write-through",
       [](const Places&) {
         return ArchiveBuilder().symlink("link", "../../outside").file("link/victim", "e");
       },
       refused(links_out("link", "{outside}")),
       refused(not_a_folder + "link'", "MissingFileError")},
      {"absolute-symlink-then-write-through",
       [](const Places& p) {
         return ArchiveBuilder().symlink("link", p.outside.string()).file("link/victim", "e");
       },
       refused("Archive member 'link' is a link to an absolute path"),
       refused(not_a_folder + "link'", "MissingFileError")},
      // Lexically "here/../evil" is "evil"; through the link it is a level up.
      {"dot-link-then-dot-dot",
       [](const Places&) {
         return ArchiveBuilder().symlink("here", ".").file("here/../evil", "e");
       },
       refused(outside("here/../evil", "{parent}/evil")),
       refused(not_a_folder + "here'", "MissingFileError")},
      {"symlink-chain-out",
       [](const Places&) {
         return ArchiveBuilder().symlink("a", "b").symlink("b", "../../outside");
       },
       refused(links_out("b", "{outside}")), extracted({{"a", "b"}, {"b", "../../outside"}})},
      {"symlink-through-existing-link",
       [](const Places&) { return ArchiveBuilder().symlink("l", "out/victim"); },
       refused(links_out("l", "{outside}/victim")),
       extracted({{"l", "out/victim"}}),
       {{"out", "../../outside"}}},
      {"write-through-existing-link",
       [](const Places&) { return ArchiveBuilder().file("out/victim", "e"); },
       refused(outside("out/victim", "{outside}/victim")),
       refused(outside("out/victim", "{outside}/victim")),
       {{"out", "../../outside"}}},
      {"long-link-text-out",
       [=](const Places&) { return ArchiveBuilder().symlink("l", long_link); },
       refused(links_out("l", "{outside}")), extracted({{"l", long_link}})},
      {"hard-link-out",
       [](const Places&) { return ArchiveBuilder().hardlink("hl", "../../outside/victim"); },
       refused(links_out("hl", "{outside}/victim")), std::nullopt},
      {"absolute-hard-link",
       [](const Places& p) {
         return ArchiveBuilder().hardlink("hl", (p.outside / "victim").string());
       },
       refused("Archive member 'hl' is a link to an absolute path"), std::nullopt},
      {"hard-link-through-existing-link",
       [](const Places&) { return ArchiveBuilder().hardlink("hl", "out/victim"); },
       refused(links_out("hl", "{outside}/victim")),
       std::nullopt,
       {{"out", "../../outside"}}},
      // A file of the target that shares the victim's inode is replaced,
      // never written through.
      {"existing-hard-link-replaced",
       [](const Places&) { return ArchiveBuilder().file("shared", "new"); },
       extracted({{"shared", "new"}}),
       extracted({{"shared", "new"}}),
       {},
       {"shared"}},
      // Writing into a pipe would block for ever.
      {"existing-pipe-replaced",
       [](const Places&) { return ArchiveBuilder().file("pipe", "data"); },
       extracted({{"pipe", "data"}}),
       extracted({{"pipe", "data"}}),
       {},
       {},
       {"pipe"}},
      {"char-device",
       [](const Places&) { return ArchiveBuilder().file("ok", "ok").char_device("dev/null"); },
       refused("Archive member 'dev/null' is a special file"), std::nullopt},
      {"block-device", [](const Places&) { return ArchiveBuilder().block_device("dev/loop0"); },
       refused("Archive member 'dev/loop0' is a special file"), std::nullopt},
      {"pipe", [](const Places&) { return ArchiveBuilder().fifo("pipe"); },
       refused("Archive member 'pipe' is a special file"), std::nullopt},
      // A zip made on Unix can record devices and pipes; they come out as
      // plain files (a device's carries no data).
      {"zip-devices-and-pipes",
       [](const Places&) {
         return ArchiveBuilder().file("dev/null", "c").file("dev/loop0", "b").file("pipe", "p");
       },
       std::nullopt,
       extracted({{"dev/null", ""}, {"dev/loop0", ""}, {"pipe", "p"}}),
       {},
       {},
       {},
       {{"dev/null", S_IFCHR | 0666}, {"dev/loop0", S_IFBLK | 0660}, {"pipe", S_IFIFO | 0644}}},
      {"name-part-too-long", [=](const Places&) { return ArchiveBuilder().file(long_name, "x"); },
       refused("[Errno 36] File name too long: '{target}/" + long_name + "'", "IoError"),
       refused("[Errno 36] File name too long: '{target}/" + long_name + "'", "IoError")},
      {"path-too-long",
       [=](const Places&) { return ArchiveBuilder().file(deep_folder + "/f", "x"); },
       refused("[Errno 36] File name too long: '{target}/" + deep_folder + "'", "IoError"),
       refused("[Errno 36] File name too long: '{target}/" + deep_folder + "'", "IoError")},
      {"file-named-root", [](const Places&) { return ArchiveBuilder().file("/", "x"); },
       // The reader refuses such a member itself.
       refused("Damaged tar archive"), std::nullopt},
  };
}

enum class Format { kTar, kTarGz, kZip };

const char* format_name(Format format) {
  switch (format) {
    case Format::kTar:
      return "tar";
    case Format::kTarGz:
      return "tar.gz";
    case Format::kZip:
      return "zip";
  }
  return "?";
}

TEST(HostileArchive, NothingLandsOutsideAndRefusalsNameTheMember) {
  log::Capture capture;
  for (const auto& c : corpus()) {
    for (const Format format : {Format::kTar, Format::kTarGz, Format::kZip}) {
      const bool zip = format == Format::kZip;
      if (zip ? !c.zip : !c.tar) continue;
      SCOPED_TRACE(c.label + " as " + format_name(format));
      TempDir tmp;
      const Places places{tmp.path(), tmp / "parent", tmp / "parent" / "target", tmp / "outside"};
      testing::write_file(places.outside / "victim", "original");
      fs::create_directories(places.target);
      for (const auto& [name, link] : c.links_before) {
        fs::create_symlink(fill(link, places), places.target / name);
      }
      for (const auto& name : c.hard_links_to_victim) {
        fs::create_hard_link(places.outside / "victim", places.target / name);
      }
      for (const auto& name : c.fifos) {
        ASSERT_EQ(::mkfifo((places.target / name).c_str(), 0644), 0);
      }
      const ArchiveBuilder builder = c.archive(places);
      const fs::path archive = tmp / "archives" / "hostile";
      switch (format) {
        case Format::kTar:
          builder.write_tar(archive);
          break;
        case Format::kTarGz:
          builder.write_tar_gz(archive);
          break;
        case Format::kZip:
          builder.write_zip(archive);
          for (const auto& [member, mode] : c.zip_modes) {
            testing::set_zip_member_mode(archive, member, mode);
          }
          break;
      }
      const auto before = testing::snapshot_tree(tmp.path(), {places.target});
      const Outcome& expected = zip ? *c.zip : *c.tar;

      capture.clear();
      std::string type, message;
      try {
        extract_zip_file(archive, places.target);
      } catch (const Error& e) {
        type = e.type_name();
        message = e.message();
      }
      const std::string error = fill(expected.error, places);
      EXPECT_EQ(message, error);
      if (!error.empty()) {
        EXPECT_EQ(type, expected.type);
        EXPECT_EQ(capture.messages("root", "ERROR"),
                  std::vector<std::string>{"Error extracting " + archive.string() + ": " + error});
      }

      // Nothing outside the target changed: not the victim, not the folder
      // that holds the target, not the archive.
      EXPECT_EQ(
          testing::snapshot_difference(before, testing::snapshot_tree(tmp.path(), {places.target})),
          "");
      EXPECT_EQ(testing::read_file(places.outside / "victim"), "original");
      for (const auto& [name, content] : expected.files) {
        std::string relative = fill(name, places);  // an absolute name lands inside
        while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
        const fs::path path = places.target / relative;
        if (fs::is_symlink(path)) {
          EXPECT_EQ(fs::read_symlink(path).string(), content) << name;
        } else {
          EXPECT_EQ(testing::read_file(path), content) << name;
        }
      }
      // No link made by the extraction leads out, and no file shares an
      // inode with one outside.
      for (const auto& link : testing::links_leading_outside(places.target)) {
        EXPECT_TRUE(c.links_before.count(link.filename().string())) << link;
      }
      const auto outside_inodes = file_inodes(tmp.path(), places.target);
      for (const ino_t inode : file_inodes(places.target, {})) {
        EXPECT_EQ(outside_inodes.count(inode), 0u) << "a file of the target is linked outside";
      }
    }
  }
}

}  // namespace
}  // namespace vornelle
