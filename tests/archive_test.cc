#include "utils/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "core/exceptions.h"
#include "core/logging.h"
#include "support/archive_builder.h"
#include "support/temp_dir.h"
#include "utils/jmeter_permissions.h"

namespace vornelle {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveBuilder;
using testing::TempDir;

// Incompressible content, so that cutting a compressed archive cuts its data.
std::string noise(size_t size, uint32_t seed = 7) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

mode_t umask_now() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// What a call threw: the kind's name and the text; empty when nothing.
struct Thrown {
  std::string type;
  std::string message;
};

Thrown thrown_by(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return {e.type_name(), e.message()};
  }
  return {};
}

// Every entry under `root` except the `skip` subtree, with its kind and
// content (or link text), to prove that nothing outside a target changed.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& skip) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    if (path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string key = path.lexically_relative(root).string();
    if (it->is_symlink()) {
      out[key] = "link:" + fs::read_symlink(path).string();
    } else if (it->is_directory()) {
      out[key] = "dir";
    } else {
      out[key] = "file:" + testing::read_file(path) + ":" + std::to_string(mode_of(path));
    }
  }
  return out;
}

// A JDK-like tree, with the link kinds a JDK tar carries.
ArchiveBuilder jdk_tree() {
  return ArchiveBuilder("jdk-17/")
      .dir("jdk-17/bin/")
      .file("jdk-17/bin/java", "#!/bin/sh\necho java\n", 0755)
      .file("jdk-17/lib/modules", noise(64 << 10))
      .file("jdk-17/release", "JAVA_VERSION=\"17\"\n")
      .symlink("jdk-17/bin/java-link", "java")
      .hardlink("jdk-17/release-copy", "jdk-17/release");
}

class ArchiveTest : public ::testing::Test {
 protected:
  fs::path archive(const std::string& name) const { return tmp_.path() / "archives" / name; }

  TempDir tmp_;
  log::Capture capture_;
};

// ---- type detection ----

TEST_F(ArchiveTest, TypeIsDecidedByContentBeforeName) {
  const auto tree = ArchiveBuilder("top/").file("top/a.txt", "a");
  struct Case {
    fs::path path;
    std::string type;
  };
  const std::vector<Case> cases = {
      {tree.write_tar_gz(archive("gzip-under.zip")), "tar_gz"},
      {tree.write_zip(archive("zip-under.tar.gz")), "zip"},
      {tree.write_tar(archive("plain-under.zip")), "tar"},
      {tree.write_tar_xz(archive("xz-under.tar.gz")), "tar"},
      {ArchiveBuilder().write_zip(archive("empty-zip-under.tar")), "zip"},
      {ArchiveBuilder().write_tar_gz(archive("empty-tar.bin")), "tar_gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename());
    EXPECT_EQ(detect_archive_type(c.path), c.type);
  }
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(ArchiveTest, UnreadableContentIsTypedByNameCaseSensitively) {
  struct Case {
    std::string name;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"a.tar.gz", "tar_gz"}, {"a.tgz", "tar_gz"}, {"a.tar", "tar"},
      {"a.zip", "zip"},       {"a.TAR.GZ", "zip"}, {"a.tar.xz", "zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path empty = archive("empty/" + c.name);
    testing::write_file(empty, "");
    const fs::path junk = archive("junk/" + c.name);
    testing::write_file(junk, "not an archive at all\n");
    const fs::path missing = archive("missing/" + c.name);

    capture_.clear();
    EXPECT_EQ(detect_archive_type(empty), c.type);
    EXPECT_EQ(detect_archive_type(junk), c.type);
    EXPECT_TRUE(capture_.records().empty()) << "content that is no archive is no problem";
    EXPECT_EQ(detect_archive_type(missing), c.type);
    EXPECT_EQ(capture_.messages("root", "WARNING"),
              std::vector<std::string>{"Error detecting archive type for " + missing.string() +
                                       ": [Errno 2] No such file or directory: '" +
                                       missing.string() + "'"});
  }
}

TEST_F(ArchiveTest, FolderIsTypedByNameWithWarning) {
  const fs::path folder = archive("folder.tar");
  fs::create_directories(folder);
  EXPECT_EQ(detect_archive_type(folder), "tar");
  EXPECT_TRUE(capture_.contains("root", "WARNING",
                                "Error detecting archive type for " + folder.string() +
                                    ": [Errno 21] Is a directory: '" + folder.string() + "'"));
}

// ---- validity ----

TEST_F(ArchiveTest, ValidityReadsEveryMemberThrough) {
  const auto tree = jdk_tree().file("jdk-17/lib/more", noise(32 << 10, 3));
  const fs::path tgz = tree.write_tar_gz(archive("jdk.tar.gz"));
  const fs::path cut_tgz = tree.write_tar_gz(archive("cut.tar.gz"));
  testing::truncate_file(cut_tgz, fs::file_size(cut_tgz) / 2);
  const fs::path zip = tree.write_zip(archive("jmeter.zip"));
  const fs::path bad_zip = tree.write_zip(archive("bad.zip"));
  testing::damage_zip_member(bad_zip, "jdk-17/lib/more");
  const fs::path bad_stored_zip = tree.write_zip(archive("bad-stored.zip"), /*store=*/true);
  testing::damage_zip_member(bad_stored_zip, "jdk-17/release");
  const fs::path cut_zip = tree.write_zip(archive("cut.zip"));
  testing::truncate_file(cut_zip, fs::file_size(cut_zip) - 10);
  const fs::path cut_tar = tree.write_tar(archive("cut.tar"));
  testing::truncate_file(cut_tar, fs::file_size(cut_tar) / 2);
  const fs::path empty = archive("empty.tar.gz");
  testing::write_file(empty, "");

  struct Case {
    fs::path path;
    bool valid;
  };
  const std::vector<Case> cases = {
      {tgz, true},
      {tree.write_tar(archive("jdk.tar")), true},
      {tree.write_tar_xz(archive("jdk.tar.xz")), true},
      {zip, true},
      {tree.write_tar_gz(archive("gzip-under.zip")), true},
      {ArchiveBuilder().write_tar_gz(archive("nothing.tar.gz")), true},
      {ArchiveBuilder().write_zip(archive("nothing.zip")), true},
      {cut_tgz, false},
      {cut_tar, false},
      {bad_zip, false},
      {bad_stored_zip, false},
      {cut_zip, false},
      {empty, false},
      {archive("missing.tar.gz"), false},
  };
  capture_.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename());
    EXPECT_EQ(is_valid_archive(c.path), c.valid);
  }
  EXPECT_TRUE(capture_.records().empty());
}

// ---- top-level folder ----

TEST_F(ArchiveTest, RootDirIsTheFirstMembersFirstPart) {
  struct Case {
    fs::path path;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {jdk_tree().write_tar_gz(archive("jdk.tar.gz")), "jdk-17"},
      {jdk_tree().write_tar_gz(archive("jdk-under.zip")), "jdk-17"},
      {ArchiveBuilder("apache-jmeter-5.6.3/")
           .file("apache-jmeter-5.6.3/bin/jmeter", "x")
           .write_zip(archive("jmeter.zip")),
       "apache-jmeter-5.6.3"},
      {ArchiveBuilder().file("README.txt", "r").dir("jdk-17/").write_tar(archive("file.tar")),
       "README.txt"},
      {ArchiveBuilder()
           .file("top/bin/java", "j")
           .file("other/x", "x")
           .write_tar_xz(archive("no-dir-entry.tar.xz")),
       "top"},
      {ArchiveBuilder().write_tar_gz(archive("empty.tar.gz")), std::nullopt},
      {ArchiveBuilder().write_zip(archive("empty.zip")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename());
    EXPECT_EQ(get_archive_root_dir(c.path), c.root);
  }
  EXPECT_TRUE(capture_.records().empty());
}

TEST_F(ArchiveTest, UnreadableRootDirWarnsAndGivesNothing) {
  const fs::path missing = archive("missing.tar.gz");
  const fs::path junk = archive("junk.zip");
  testing::write_file(junk, "not an archive at all\n");
  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {missing, "[Errno 2] No such file or directory: '" + missing.string() + "'"},
      {junk, "Unrecognized archive format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename());
    capture_.clear();
    EXPECT_EQ(get_archive_root_dir(c.path), std::nullopt);
    EXPECT_EQ(capture_.messages("services.environment_service", "WARNING"),
              std::vector<std::string>{"Could not determine archive root dir for " +
                                       c.path.string() + ": " + c.error});
  }
}

// ---- extraction ----

TEST_F(ArchiveTest, ExtractsEveryKindWhateverItsName) {
  struct Case {
    fs::path path;
    std::string log_line;
  };
  const auto tree = jdk_tree();
  const std::vector<Case> cases = {
      {tree.write_tar(archive("jdk.tar")), "Extracting tar file: "},
      {tree.write_tar_gz(archive("jdk.tgz")), "Extracting tar.gz file: "},
      {tree.write_tar_xz(archive("jdk.tar.xz")), "Extracting tar file: "},
      {tree.write_tar_gz(archive("jdk.zip")), "Extracting tar.gz file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename());
    capture_.clear();
    const fs::path target = tmp_.path() / "out" / c.path.filename() / "deeper";
    extract_zip_file(c.path, target);

    const fs::path top = target / "jdk-17";
    EXPECT_EQ(testing::read_file(top / "bin/java"), "#!/bin/sh\necho java\n");
    EXPECT_EQ(testing::read_file(top / "lib/modules"), noise(64 << 10));
    EXPECT_EQ(fs::read_symlink(top / "bin/java-link"), "java");
    EXPECT_TRUE(fs::equivalent(top / "release-copy", top / "release"));
    EXPECT_EQ(fs::hard_link_count(top / "release"), 2u);
    EXPECT_EQ(capture_.messages("root", "INFO").front(), c.log_line + c.path.string());
    EXPECT_EQ(capture_.messages("root", "INFO").back(),
              "Successfully extracted " + c.path.string() + " to " + target.string());
  }
}

TEST_F(ArchiveTest, ExtractsZipMembersAsPlainFilesAndFolders) {
  const fs::path zip = ArchiveBuilder("apache-jmeter-5.6.3/")
                           .file("apache-jmeter-5.6.3/lib/ApacheJMeter.jar", noise(50000))
                           .symlink("apache-jmeter-5.6.3/lib/link.jar", "ApacheJMeter.jar")
                           .dir("apache-jmeter-5.6.3/empty/")
                           .write_zip(archive("jmeter.tar.gz"));
  const fs::path target = tmp_.path() / "jmeter";
  extract_zip_file(zip, target);
  const fs::path home = target / "apache-jmeter-5.6.3";
  EXPECT_EQ(testing::read_file(home / "lib/ApacheJMeter.jar"), noise(50000));
  EXPECT_FALSE(fs::is_symlink(home / "lib/link.jar"));
  EXPECT_EQ(testing::read_file(home / "lib/link.jar"), "ApacheJMeter.jar");
  EXPECT_TRUE(fs::is_directory(home / "empty"));
  EXPECT_TRUE(capture_.contains("root", "INFO", "Extracting zip file: " + zip.string()));
}

TEST_F(ArchiveTest, ReplacesExistingEntriesWithoutWritingThroughThem) {
  const fs::path target = tmp_.path() / "target";
  testing::write_file(target / "keep.txt", "kept");
  testing::write_file(target / "other.txt", "untouched");
  testing::write_file(target / "old.txt", "old");
  fs::create_symlink("keep.txt", target / "conf.txt");
  fs::create_directories(target / "was-dir");
  testing::write_file(target / "was-file", "a file where a folder comes");

  for (const bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar");
    const auto tree = ArchiveBuilder()
                          .file("conf.txt", "new conf")
                          .file("old.txt", "new")
                          .file("was-dir", "now a file")
                          .dir("was-file/");
    extract_zip_file(zip ? tree.write_zip(archive("a.zip")) : tree.write_tar(archive("a.tar")),
                     target);
    EXPECT_FALSE(fs::is_symlink(target / "conf.txt"));
    EXPECT_EQ(testing::read_file(target / "conf.txt"), "new conf");
    EXPECT_EQ(testing::read_file(target / "keep.txt"), "kept");
    EXPECT_EQ(testing::read_file(target / "other.txt"), "untouched");
    EXPECT_EQ(testing::read_file(target / "old.txt"), "new");
    EXPECT_EQ(testing::read_file(target / "was-dir"), "now a file");
    EXPECT_TRUE(fs::is_directory(target / "was-file"));
    // Prepare the same starting point for the next kind.
    fs::remove(target / "conf.txt");
    fs::create_symlink("keep.txt", target / "conf.txt");
    fs::remove(target / "was-dir");
    fs::create_directories(target / "was-dir");
    fs::remove(target / "was-file");
    testing::write_file(target / "was-file", "a file where a folder comes");
  }
}

TEST_F(ArchiveTest, DamagedArchivesFailWithTheReadersErrorAndAreLogged) {
  const auto tree = jdk_tree();
  const fs::path cut = tree.write_tar_gz(archive("cut.tar.gz"));
  testing::truncate_file(cut, fs::file_size(cut) / 2);
  const fs::path bad = tree.write_zip(archive("bad.zip"), /*store=*/true);
  testing::damage_zip_member(bad, "jdk-17/release");
  const fs::path missing = archive("missing.zip");

  struct Case {
    fs::path path;
    std::string type;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {cut, "Error", "truncated gzip input"},
      {bad, "Error", "ZIP bad CRC"},
      {missing, "MissingFileError",
       "[Errno 2] No such file or directory: '" + missing.string() + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename());
    capture_.clear();
    const auto error = thrown_by([&] { extract_zip_file(c.path, tmp_.path() / "t"); });
    EXPECT_EQ(error.type, c.type);
    EXPECT_EQ(error.message.rfind(c.message_start, 0), 0u) << error.message;
    EXPECT_EQ(
        capture_.messages("root", "ERROR"),
        std::vector<std::string>{"Error extracting " + c.path.string() + ": " + error.message});
  }
}

// ---- hostile archives ----

enum class Kind { kTar, kTarGz, kZip };

struct HostileCase {
  std::string label;
  Kind kind;
  ArchiveBuilder archive;
  // The refusal text, with {target}, {parent} and {outside} filled in; empty
  // when the archive extracts.
  std::string error;
  std::string error_type = "Error";
  // Files that must stand inside the target afterwards, with their content.
  std::map<std::string, std::string> expected = {};
  // Made inside the target before extracting: name -> link text.
  std::map<std::string, std::string> links_before = {};
};

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST_F(ArchiveTest, HostileArchivesNeverWriteOutsideTheTarget) {
  const std::string long_part(300, 'n');
  const std::string deep =
      std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + ".txt";
  const std::vector<HostileCase> cases = {
      {"dot-dot",
       Kind::kTar,
       ArchiveBuilder().file("ok.txt", "ok").file("../x", "evil"),
       "Archive member '../x' would be extracted to '{parent}/x', which is outside the target "
       "folder",
       "Error",
       {{"ok.txt", "ok"}}},
      {"dot-dot-inside-name", Kind::kTarGz, ArchiveBuilder().file("a/../../x", "evil"),
       "Archive member 'a/../../x' would be extracted to '{parent}/x', which is outside the "
       "target folder"},
      {"absolute-name",
       Kind::kTar,
       ArchiveBuilder().file("/x", "kept inside").file("//y/z", "z"),
       "",
       "Error",
       {{"x", "kept inside"}, {"y/z", "z"}}},
      {"symlink-out", Kind::kTar, ArchiveBuilder().symlink("evil", "../../outside"),
       "Archive member 'evil' would link to '{outside}', which is outside the target folder"},
      {"symlink-out-then-write", Kind::kTarGz,
       ArchiveBuilder().symlink("evil", "../../outside").file("evil/victim", "overwritten"),
       "Archive member 'evil' would link to '{outside}', which is outside the target folder"},
      {"write-through-existing-link",
       Kind::kTar,
       ArchiveBuilder().file("link/victim", "overwritten"),
       "Archive member 'link/victim' would be extracted to '{outside}/victim', which is outside "
       "the target folder",
       "Error",
       {},
       {{"link", "../../outside"}}},
      {"replace-existing-link-leading-out",
       Kind::kTar,
       ArchiveBuilder().file("link", "data"),
       "Archive member 'link' would be extracted to '{outside}', which is outside the target "
       "folder",
       "Error",
       {},
       {{"link", "../../outside"}}},
      {"symlink-inside-is-followed",
       Kind::kTar,
       ArchiveBuilder().dir("sub/").symlink("lnk", "sub").file("lnk/f", "through"),
       "",
       "Error",
       {{"sub/f", "through"}}},
      {"links-rewired-after-check", Kind::kTar,
       ArchiveBuilder().symlink("t", "s/..").symlink("s", ".").file("t/x", "evil"),
       "Archive member 't/x' would be extracted to '{parent}/x', which is outside the target "
       "folder"},
      {"link-leading-out-after-later-link", Kind::kTar,
       ArchiveBuilder().symlink("t", "s/..").symlink("s", "."),
       "Archive member 't' would link to '{parent}', which is outside the target folder"},
      {"symlink-loop", Kind::kTar,
       ArchiveBuilder().symlink("a", "b").symlink("b", "a").file("a/x", "x"),
       "[Errno 40] Too many levels of symbolic links: '{target}/a/x'", "IoError"},
      {"absolute-symlink", Kind::kTar, ArchiveBuilder().symlink("abs", "/etc/passwd"),
       "Archive member 'abs' is a link to an absolute path"},
      {"hardlink-out", Kind::kTar, ArchiveBuilder().hardlink("hl", "../../outside/victim"),
       "Archive member 'hl' would link to '{outside}/victim', which is outside the target folder"},
      {"absolute-hardlink", Kind::kTar, ArchiveBuilder().hardlink("hl", "/etc/passwd"),
       "Archive member 'hl' is a link to an absolute path"},
      {"char-device", Kind::kTar, ArchiveBuilder().char_device("dev/null"),
       "Archive member 'dev/null' is a special file"},
      {"fifo", Kind::kTarGz, ArchiveBuilder().fifo("pipe"),
       "Archive member 'pipe' is a special file"},
      {"name-part-too-long", Kind::kTar, ArchiveBuilder().file(long_part, "x"),
       "[Errno 36] File name too long: '{target}/" + long_part + "'", "IoError"},
      {"long-names",
       Kind::kTarGz,
       ArchiveBuilder().file(deep, "deep"),
       "",
       "Error",
       {{deep, "deep"}}},
      {"zip-dot-dot",
       Kind::kZip,
       ArchiveBuilder().file("../../x", "in").file("a/../../b", "b"),
       "",
       "Error",
       {{"x", "in"}, {"a/b", "b"}}},
      {"zip-absolute",
       Kind::kZip,
       ArchiveBuilder().file("/abs", "abs").file("/a/../b", "ab"),
       "",
       "Error",
       {{"abs", "abs"}, {"a/b", "ab"}}},
      {"zip-through-existing-link",
       Kind::kZip,
       ArchiveBuilder().file("link/victim", "overwritten"),
       "Archive member 'link/victim' would be extracted to '{outside}/victim', which is outside "
       "the target folder",
       "Error",
       {},
       {{"link", "../../outside"}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    const fs::path outside = tmp.path() / "outside";
    testing::write_file(outside / "victim", "original");
    const fs::path parent = tmp.path() / "parent";
    const fs::path target = parent / "target";
    fs::create_directories(target);
    for (const auto& [name, link] : c.links_before) fs::create_symlink(link, target / name);
    const fs::path path = tmp.path() / ("hostile" + std::to_string(static_cast<int>(c.kind)));
    switch (c.kind) {
      case Kind::kTar:
        c.archive.write_tar(path);
        break;
      case Kind::kTarGz:
        c.archive.write_tar_gz(path);
        break;
      case Kind::kZip:
        c.archive.write_zip(path);
        break;
    }
    const auto before = snapshot(tmp.path(), target);

    capture_.clear();
    const auto error = thrown_by([&] { extract_zip_file(path, target); });
    const std::string expected = fill(c.error, {{"{target}", target.string()},
                                                {"{parent}", parent.string()},
                                                {"{outside}", outside.string()}});
    EXPECT_EQ(error.message, expected);
    if (!expected.empty()) {
      EXPECT_EQ(error.type, c.error_type);
      EXPECT_EQ(capture_.messages("root", "ERROR"),
                std::vector<std::string>{"Error extracting " + path.string() + ": " + expected});
    }
    EXPECT_EQ(snapshot(tmp.path(), target), before);
    for (const auto& [name, content] : c.expected) {
      EXPECT_EQ(testing::read_file(target / name), content) << name;
    }
    // No link left in the target leads out of it.
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
      if (!entry.is_symlink() || c.links_before.count(entry.path().filename().string())) continue;
      std::error_code ec;
      const fs::path resolved = fs::weakly_canonical(entry.path(), ec);
      if (ec) continue;  // a loop leads nowhere
      EXPECT_EQ(resolved.string().rfind(target.string(), 0), 0u) << entry.path();
    }
  }
}

// ---- permissions ----

TEST_F(ArchiveTest, TarModesAreMaskedAndOtherEntriesGetDefaults) {
  const mode_t mask = umask_now();
  struct Case {
    int recorded;
    mode_t expected;
  };
  const std::vector<Case> cases = {
      {0755, 0755}, {0777, 0755}, {04755, 0755}, {02711, 0711}, {01744, 0744},
      {0644, 0644}, {0666, 0644}, {0600, 0600},  {0400, 0600},  {0000, 0600},
      {0655, 0644}, {0466, 0644}, {0570, 0750},  {0100, 0700},
  };
  ArchiveBuilder tree;
  tree.dir("locked/", 0700).dir("open/", 0777).symlink("open/link", "../f/0755");
  for (const auto& c : cases) tree.file("f/" + std::to_string(c.recorded), "x", c.recorded);
  tree.file("f/shared", "x", 0755)
      .add({"f/hard", "", 0640, testing::EntryType::kHardlink, "f/shared"});
  const fs::path target = tmp_.path() / "t";
  extract_zip_file(tree.write_tar_gz(archive("modes.tar.gz")), target);

  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.recorded));
    EXPECT_EQ(mode_of(target / "f" / std::to_string(c.recorded)), c.expected);
  }
  // A hard link applies its own recorded bits to the file it shares.
  EXPECT_EQ(mode_of(target / "f/shared"), 0640u);
  EXPECT_EQ(mode_of(target / "locked"), 0777 & ~mask);
  EXPECT_EQ(mode_of(target / "open"), 0777 & ~mask);
  EXPECT_EQ(mode_of(target / "open/link"), 0777u);
}

TEST_F(ArchiveTest, ZipModesAreNotApplied) {
  const mode_t mask = umask_now();
  const fs::path target = tmp_.path() / "t";
  extract_zip_file(ArchiveBuilder()
                       .dir("private/", 0700)
                       .file("private/tool", "x", 0700)
                       .file("script.sh", "x", 0755)
                       .file("secret", "x", 0600)
                       .write_zip(archive("modes.zip")),
                   target);
  EXPECT_EQ(mode_of(target / "private"), 0777 & ~mask);
  for (const char* name : {"private/tool", "script.sh", "secret"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(target / name), 0666 & ~mask);
  }
}

TEST_F(ArchiveTest, ExtractionMakesJMeterLaunchersAndBinFoldersExecutable) {
  const mode_t mask = umask_now();
  const std::string home = "apache-jmeter-5.6.3/";
  ArchiveBuilder tree(home);
  for (const auto& name : JMETER_EXECUTABLES) tree.file(home + "bin/" + name, "#!/bin/sh\n", 0755);
  tree.file(home + "bin/JMeter.sh", "#!/bin/sh\n", 0755)
      .file(home + "bin/jmeter.properties", "p=1\n", 0755)
      .file(home + "extras/bin", "a file named bin\n")
      .dir(home + "lib/ext/bin/", 0700)
      .file(home + "lib/ext/bin/jmeter-server", "#!/bin/sh\n");
  const fs::path target = tmp_.path() / "env" / "jmeter";
  extract_zip_file(tree.write_zip(archive("jmeter.zip")), target);

  const fs::path root = target / home;
  const mode_t plain = 0666 & ~mask;
  const mode_t folder = 0777 & ~mask;
  for (const auto& name : JMETER_EXECUTABLES) {
    SCOPED_TRACE(name);
    EXPECT_EQ(mode_of(root / "bin" / name), plain | 0111);
    EXPECT_TRUE(capture_.contains("root", "INFO",
                                  "Set execute permissions for " + (root / "bin" / name).string()));
  }
  EXPECT_EQ(mode_of(root / "lib/ext/bin/jmeter-server"), plain | 0111);
  EXPECT_EQ(mode_of(root / "bin/JMeter.sh"), plain);
  EXPECT_EQ(mode_of(root / "bin/jmeter.properties"), plain);
  EXPECT_EQ(mode_of(root / "extras/bin"), plain);
  EXPECT_EQ(mode_of(root / "bin"), folder | 0111);
  EXPECT_EQ(mode_of(root / "lib/ext/bin"), folder | 0111);
  EXPECT_TRUE(capture_.contains(
      "root", "INFO",
      "Set execute permissions for bin directory " + (root / "lib/ext/bin").string()));
}

TEST_F(ArchiveTest, PermissionRepairFollowsLinksAndSkipsTheFolderItself) {
  const fs::path folder = tmp_.path() / "bin";
  testing::write_file(folder / "real/launcher", "#!/bin/sh\n");
  fs::permissions(folder / "real/launcher", fs::perms(0640));
  fs::create_symlink("real/launcher", folder / "jmeter");
  fs::create_directories(folder / "real/bin");
  fs::permissions(folder / "real/bin", fs::perms(0700));
  fs::permissions(folder, fs::perms(0700));

  fix_jmeter_permissions(folder);
  EXPECT_EQ(mode_of(folder / "real/launcher"), 0751u);
  EXPECT_EQ(mode_of(folder / "real/bin"), 0711u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(capture_.messages("root", "INFO"),
            (std::vector<std::string>{
                "Set execute permissions for " + (folder / "jmeter").string(),
                "Set execute permissions for bin directory " + (folder / "real/bin").string()}));
}

TEST_F(ArchiveTest, LauncherThatCannotBeChangedFailsTheRepairAndTheExtraction) {
  const fs::path target = tmp_.path() / "t";
  const fs::path tar = ArchiveBuilder()
                           .file("bin/jmeter.sh", "#!/bin/sh\n", 0755)
                           .symlink("bin/jmeter", "gone")
                           .write_tar(archive("dangling.tar"));
  const auto error = thrown_by([&] { extract_zip_file(tar, target); });

  const std::string launcher = (target / "bin/jmeter").string();
  const std::string step = "Could not set execute permissions for " + launcher +
                           ": [Errno 2] No such file or directory: '" + launcher + "'";
  const std::string text = "Error fixing JMeter permissions: " + step;
  EXPECT_EQ(error.type, "JMeterPermissionError");
  EXPECT_EQ(error.message, text);
  EXPECT_EQ(capture_.messages("root", "WARNING"), std::vector<std::string>{step});
  EXPECT_EQ(capture_.messages("root", "ERROR"),
            (std::vector<std::string>{text, "Error extracting " + tar.string() + ": " + text}));
}

TEST_F(ArchiveTest, BinFolderThatCannotBeChangedFailsTheRepair) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may change any folder's permissions";
  const fs::path folder = tmp_.path() / "jmeter";
  fs::create_directories(folder);
  // A folder the user does not own, reached through a link named "bin".
  fs::create_symlink("/usr/bin", folder / "bin");
  const std::string bin = (folder / "bin").string();
  const std::string os_error = "[Errno 1] Operation not permitted: '" + bin + "'";

  const auto error = thrown_by([&] { fix_jmeter_permissions(folder); });
  EXPECT_EQ(error.type, "JMeterPermissionError");
  EXPECT_EQ(error.message, "Error fixing JMeter permissions: " + os_error);
  EXPECT_EQ(capture_.messages("root", "ERROR"),
            (std::vector<std::string>{
                "Could not set execute permissions for bin directory " + bin + ": " + os_error,
                "Error fixing JMeter permissions: " + os_error}));
}

}  // namespace
}  // namespace vornelle
