// `cmake --install` of this build into a private DESTDIR: a release install
// puts the stripped program, the manual page and both completions where the
// system looks for them, and scripts/uninstall removes exactly those files.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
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

// Every regular file and link under dir, as paths below it.
std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The build folder's install manifest is put back as it was: a real install
// from this build keeps its record.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists(kManifest)) saved_ = testing::readFile(kManifest);
  }
  void TearDown() override {
    if (saved_) {
      testing::writeFile(kManifest, *saved_);
    } else {
      fs::remove(kManifest);
    }
  }

  testing::ProcessResult run(std::vector<std::string> argv) {
    return testing::runProcess(argv, home_.env({{"DESTDIR", dest_.path()}}));
  }

  std::optional<std::string> saved_;
  testing::TestHome home_;
  testing::TempDir dest_;
};

TEST_F(InstallTest, ReleaseInstallPutsEachFileInPlaceAndUninstallRemovesThem) {
  // A file of somebody else's beside ours stays.
  fs::create_directories(dest_.file("usr/local/bin"));
  testing::writeFile(dest_.file("usr/local/bin/other"), "x");

  auto installed = run({QUILLVEX_CMAKE, "--install", kBuild, "--config", "Release"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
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
}

}  // namespace
}  // namespace quillvex::install
