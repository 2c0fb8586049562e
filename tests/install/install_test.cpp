// `cmake --install` of this build into a private DESTDIR: a release install
// puts the stripped program, the manual page and both completions where the
// system looks for them, and scripts/uninstall removes exactly those files,
// and nothing a tampered manifest names outside the install's prefix.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/testenv.h"

namespace quillvex::install {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = QUILLVEX_BINARY_DIR;
const std::string kSource = QUILLVEX_SOURCE_DIR;
const std::string kManifest = kBuild + "/install_manifest.txt";
const std::string kPrefixFile = kBuild + "/install_prefix.txt";

// Every regular file and link under dir, as paths below it (a link to a
// folder is listed, and not followed).
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink() || !e.is_directory()) {
      out.push_back(e.path().lexically_relative(dir).string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The build folder's install manifest and recorded prefix are put back as
// they were: a real install from this build keeps its record.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& f : {kManifest, kPrefixFile}) {
      if (fs::exists(f)) saved_[f] = testing::readFile(f);
    }
  }
  void TearDown() override {
    for (const auto& f : {kManifest, kPrefixFile}) {
      if (auto it = saved_.find(f); it != saved_.end()) {
        testing::writeFile(f, it->second);
      } else {
        fs::remove(f);
      }
    }
  }

  testing::ProcessResult run(std::vector<std::string> argv) {
    return testing::runProcess(argv, home_.env({{"DESTDIR", dest_.path()}}));
  }

  std::map<std::string, std::string> saved_;
  testing::TestHome home_;
  testing::TempDir dest_;
};

TEST_F(InstallTest, ReleaseInstallPutsEachFileInPlaceAndUninstallRemovesThem) {
  // A file of somebody else's beside ours stays.
  fs::create_directories(dest_.file("usr/local/bin"));
  testing::writeFile(dest_.file("usr/local/bin/other"), "x");

  auto installed = run({QUILLVEX_CMAKE, "--install", kBuild, "--config", "Release"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(testing::readFile(kPrefixFile), "/usr/local\n");
  EXPECT_EQ(filesUnder(dest_.path()),
            (std::vector<std::string>{"usr/local/bin/other", "usr/local/bin/quillvex",
                                      "usr/local/share/bash-completion/completions/quillvex",
                                      "usr/local/share/man/man1/quillvex.1",
                                      "usr/local/share/zsh/site-functions/_quillvex"}));

  const std::string program = dest_.file("usr/local/bin/quillvex");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Stripped: no symbol table left.
  auto sections = testing::runProcess({QUILLVEX_READELF, "-S", "-W", program}, home_.env());
  ASSERT_EQ(sections.exitCode, 0) << sections.err;
  EXPECT_THAT(sections.out, ::testing::Not(::testing::HasSubstr(".symtab")));
  auto version = testing::runProcess({program, "version"}, home_.env());
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("v", 0), 0u) << version.out;

  EXPECT_EQ(testing::readFile(dest_.file("usr/local/share/man/man1/quillvex.1")),
            testing::readFile(kSource + "/doc/quillvex.1"));
  EXPECT_EQ(testing::readFile(dest_.file("usr/local/share/bash-completion/completions/quillvex")),
            testing::readFile(kSource + "/completions/quillvex.bash"));
  EXPECT_EQ(testing::readFile(dest_.file("usr/local/share/zsh/site-functions/_quillvex")),
            testing::readFile(kSource + "/completions/_quillvex"));

  auto removed = run({kSource + "/scripts/uninstall", kBuild});
  ASSERT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_THAT(removed.out, ::testing::HasSubstr("removed " + program + "\n"));
  EXPECT_EQ(filesUnder(dest_.path()), std::vector<std::string>{"usr/local/bin/other"});

  // Run again, it finds nothing left to remove.
  auto again = run({kSource + "/scripts/uninstall", kBuild});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(again.out, ::testing::HasSubstr("not installed: " + program + "\n"));
}

TEST_F(InstallTest, UninstallWithoutAnInstallSaysSo) {
  testing::TempDir empty;
  auto r = run({kSource + "/scripts/uninstall", empty.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "uninstall: " + empty.path() +
                       "/install_manifest.txt not found; nothing was "
                       "installed from " +
                       empty.path() + "\n");

  // A manifest without the prefix beside it (an install before the prefix
  // was recorded) removes nothing.
  testing::writeFile(empty.file("install_manifest.txt"), dest_.file("f"));
  testing::writeFile(dest_.file("f"), "x");
  r = run({kSource + "/scripts/uninstall", empty.path()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, ::testing::HasSubstr("install_prefix.txt does not name the prefix"));
  EXPECT_TRUE(fs::exists(dest_.file("f")));
}

// A manifest that names more than the install put there: uninstall removes
// the regular files and links that lie under the recorded prefix (after '..'
// is resolved as text), the link and not its target, and skips with a reason
// each entry outside the prefix, behind a link to a folder, or a folder; it
// goes on past those and fails at the end.
TEST_F(InstallTest, UninstallTouchesNothingOutsideThePrefixOrBehindALinkedFolder) {
  testing::TempDir elsewhere;
  testing::writeFile(elsewhere.file("target"), "keep");
  testing::writeFile(elsewhere.file("linked-to"), "keep");

  auto installed = run({QUILLVEX_CMAKE, "--install", kBuild, "--prefix", "/opt/qv"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(testing::readFile(kPrefixFile), "/opt/qv\n");
  const std::string manifest = testing::readFile(kManifest);
  ASSERT_THAT(manifest, ::testing::HasSubstr("/opt/qv/bin/quillvex"));

  // Beside the install, under the same DESTDIR.
  fs::create_directories(dest_.file("usr/local/bin"));
  testing::writeFile(dest_.file("usr/local/bin/quillvex"), "another prefix's");
  fs::create_directories(dest_.file("opt/etc"));
  testing::writeFile(dest_.file("opt/etc/conf"), "beside the prefix");
  fs::create_symlink(elsewhere.path(), dest_.file("opt/qv/share/linked"));
  fs::create_symlink(elsewhere.file("linked-to"), dest_.file("opt/qv/bin/qv-link"));
  testing::writeFile(dest_.file("opt/qv/bin/qv-dots"), "ours");
  // From DESTDIR up to the root, however deep it is.
  std::string up;
  for (const auto& part : fs::path(dest_.path())) {
    if (part != "/") up += "../";
  }

  struct Entry {
    std::string path;
    std::string skipped;  // the reason given; empty: removed
  };
  const Entry entries[] = {
      {"/opt/qv/share/man", "a folder"},
      {"/usr/local/bin/quillvex", "outside the install prefix"},
      {"/opt/qv/bin/../../etc/conf", "outside the install prefix"},
      {"/opt/qv/bin/../../../" + up + elsewhere.file("target").substr(1),
       "outside the install prefix"},
      {"/opt/qv/share/linked/target",
       "it lies behind the symlink " + dest_.file("opt/qv/share/linked")},
      {"/opt/qv/bin/qv-link", ""},
      {"/opt/qv/share/../bin/qv-dots", ""},
      {"opt/qv/bin/relative", "not an absolute path"},
  };
  std::string tampered;
  for (const auto& e : entries) tampered += e.path + "\n";
  testing::writeFile(kManifest, tampered + manifest);

  auto removed = run({kSource + "/scripts/uninstall", kBuild});
  EXPECT_EQ(removed.exitCode, 1);
  for (const auto& e : entries) {
    if (e.skipped.empty()) continue;
    EXPECT_THAT(removed.err,
                ::testing::HasSubstr("uninstall: skipping " + e.path + ": " + e.skipped))
        << removed.err;
  }
  EXPECT_THAT(removed.out,
              ::testing::HasSubstr("removed " + dest_.file("opt/qv/bin/qv-link") + "\n"));
  EXPECT_THAT(removed.out,
              ::testing::HasSubstr("removed " + dest_.file("opt/qv/bin/qv-dots") + "\n"));
  // Every file the install put there is gone, after the folder entry too.
  EXPECT_THAT(removed.out,
              ::testing::HasSubstr("removed " + dest_.file("opt/qv/bin/quillvex") + "\n"));
  EXPECT_EQ(
      filesUnder(dest_.path()),
      (std::vector<std::string>{"opt/etc/conf", "opt/qv/share/linked", "usr/local/bin/quillvex"}));
  EXPECT_EQ(testing::readFile(elsewhere.file("target")), "keep");
  EXPECT_EQ(testing::readFile(elsewhere.file("linked-to")), "keep");
}

}  // namespace
}  // namespace quillvex::install
