// The manual page renders as man renders it, without a warning, and covers
// every command of the program.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/user_commands.h"
#include "support/testenv.h"

namespace quillvex::install {
namespace {

using ::testing::HasSubstr;

const std::string kManPage = std::string(QUILLVEX_SOURCE_DIR) + "/doc/quillvex.1";

// The page rendered for a terminal with every groff warning on.
testing::ProcessResult render() {
  return testing::runProcess({"/usr/bin/env", "groff", "-ww", "-man", "-Tutf8", kManPage},
                             {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
}

TEST(ManPage, RendersWithoutWarnings) {
  auto r = render();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("QUILLVEX(1)"));
}

TEST(ManPage, CoversEveryCommandAndTheSectionsAUserLooksFor) {
  // Without the overstrikes of bold and underline, as a pager shows it.
  auto r =
      testing::runProcess({"/bin/sh", "-c", "groff -man -Tutf8 -P-cbou \"$1\"", "sh", kManPage},
                          {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string& page = r.out;
  // The running text with each run of blanks and line ends as one blank.
  std::string text;
  for (char ch : page) {
    const bool blank = ch == ' ' || ch == '\n';
    if (!blank || (!text.empty() && text.back() != ' ')) text += blank ? ' ' : ch;
  }
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "THE ATTACHED TERMINAL",
        "EXIT STATUS", "STOPPING THE AGENT", "FILES", "ENVIRONMENT", "TROUBLESHOOTING"}) {
    EXPECT_THAT(page, HasSubstr("\n" + std::string(section) + "\n")) << section;
  }
  for (const auto& name : userCommands()) EXPECT_THAT(page, HasSubstr(name)) << name;
  for (const char* phrase :
       {"-setup-key", "-api", "-name", "-shell", "-cols", "-rows", "Ctrl+B d", "agent.yaml",
        "quillvex-agent.sock", "XDG_RUNTIME_DIR", "journalctl --user -u quillvex",
        "loginctl enable-linger", "sudo cmake --install build/release",
        "service rejected the agent's token"}) {
    EXPECT_THAT(text, HasSubstr(phrase)) << phrase;
  }
}

}  // namespace
}  // namespace quillvex::install
