// Where the program loads OpenSSL itself (src/sslload), it is linked without
// it: neither the linker's inputs nor the program's needed libraries name
// libssl or libcrypto. So an OpenSSL function the loader lacks fails the
// program's link instead of quietly bringing the libraries back, and a short
// command starts without them.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace quillvex {
namespace {

using testing::programPath;
using testing::readFile;
using testing::runProcess;
using testing::TestHome;

// The lines of `text` that name either OpenSSL library.
std::vector<std::string> linesNamingOpenSsl(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find("libssl.") != std::string::npos || line.find("libcrypto.") != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

class ProgramLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!QUILLVEX_OPENSSL_LOADER) GTEST_SKIP() << "the program links OpenSSL on this architecture";
  }
};

TEST_F(ProgramLink, LinkerInputsNameNoOpenSsl) {
  const std::string map = readFile(QUILLVEX_LINK_MAP);
  ASSERT_NE(map.find("libquillvex_agent.a"), std::string::npos)
      << QUILLVEX_LINK_MAP << " is not the linker's map of this build's program";
  EXPECT_EQ(linesNamingOpenSsl(map), std::vector<std::string>{})
      << "OpenSSL is on the program's link line";
}

TEST_F(ProgramLink, NeededLibrariesNameNoOpenSsl) {
  const auto r = runProcess({QUILLVEX_READELF, "-d", programPath()}, TestHome().env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string needed;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed += line + "\n";
  }
  ASSERT_NE(needed.find("libc.so"), std::string::npos) << r.out;
  EXPECT_EQ(linesNamingOpenSsl(needed), std::vector<std::string>{});
}

TEST_F(ProgramLink, VersionRunsWithoutLoadingOpenSsl) {
  TestHome home;
  const auto r = runProcess({programPath(), "version"}, home.env({{"LD_DEBUG", "libs"}}));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The loader's trace goes to standard error; it names every library loaded.
  ASSERT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
  EXPECT_EQ(linesNamingOpenSsl(r.err), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillvex
