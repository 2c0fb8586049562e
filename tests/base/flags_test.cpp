#include "base/flags.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "base/quote.h"

namespace quillvex::base {
namespace {

using Kind = FlagSet::Outcome::Kind;
using Args = std::vector<std::string>;

constexpr std::uint64_t kMax = 18446744073709551615ull;

constexpr const char* kNewUsage =
    "Usage of new:\n"
    "  -cols uint\n"
    "    \tInitial PTY columns (default: from local terminal)\n"
    "  -rows uint\n"
    "    \tInitial PTY rows (default: from local terminal)\n"
    "  -shell string\n"
    "    \tShell to spawn (default: $SHELL or /bin/bash)\n";

// The option set of the `new` command, with its targets.
struct NewFlags {
  std::string shell;
  std::uint64_t cols = 0, rows = 0;
  FlagSet set{"new"};
  NewFlags() {
    set.stringFlag("shell", &shell, "Shell to spawn (default: $SHELL or /bin/bash)");
    set.uintFlag("cols", &cols, "Initial PTY columns (default: from local terminal)");
    set.uintFlag("rows", &rows, "Initial PTY rows (default: from local terminal)");
  }
};

TEST(Flags, ParseOutcomes) {
  const struct {
    Args args;
    Kind kind;
    std::string message;  // Error only
    std::string shell;
    std::uint64_t cols, rows;
    Args rest;
  } cases[] = {
      {{}, Kind::Ok, "", "", 0, 0, {}},
      {{"-cols", "100"}, Kind::Ok, "", "", 100, 0, {}},
      {{"--cols=100", "-rows=0x20", "--shell", "/bin/zsh"}, Kind::Ok, "", "/bin/zsh", 100, 32, {}},
      {{"-shell", "-x"}, Kind::Ok, "", "-x", 0, 0, {}},
      {{"-shell", "--"}, Kind::Ok, "", "--", 0, 0, {}},
      {{"-shell=", "x"}, Kind::Ok, "", "", 0, 0, {"x"}},
      {{"-shell=a=b c"}, Kind::Ok, "", "a=b c", 0, 0, {}},
      {{"-cols", "1", "--cols", "2"}, Kind::Ok, "", "", 2, 0, {}},
      {{"a", "-cols", "5"}, Kind::Ok, "", "", 0, 0, {"a", "-cols", "5"}},
      {{"-rows", "3", "-", "-cols", "5"}, Kind::Ok, "", "", 0, 3, {"-", "-cols", "5"}},
      {{"", "-cols", "5"}, Kind::Ok, "", "", 0, 0, {"", "-cols", "5"}},
      {{"--", "-cols", "5"}, Kind::Ok, "", "", 0, 0, {"-cols", "5"}},
      {{"-cols", "5", "--", "--"}, Kind::Ok, "", "", 5, 0, {"--"}},
      {{"-h"}, Kind::Help, "", "", 0, 0, {}},
      {{"-help"}, Kind::Help, "", "", 0, 0, {}},
      {{"--h"}, Kind::Help, "", "", 0, 0, {}},
      {{"--help"}, Kind::Help, "", "", 0, 0, {}},
      {{"--help=yes"}, Kind::Help, "", "", 0, 0, {}},
      {{"-cols", "4", "-h", "-bogus"}, Kind::Help, "", "", 4, 0, {}},
      {{"-bogus"}, Kind::Error, "flag provided but not defined: -bogus", "", 0, 0, {}},
      {{"--bogus=1"}, Kind::Error, "flag provided but not defined: -bogus", "", 0, 0, {}},
      {{"-Cols", "1"}, Kind::Error, "flag provided but not defined: -Cols", "", 0, 0, {}},
      {{"-cols"}, Kind::Error, "flag needs an argument: -cols", "", 0, 0, {}},
      {{"-rows", "1", "--shell"}, Kind::Error, "flag needs an argument: -shell", "", 0, 1, {}},
      {{"---cols"}, Kind::Error, "bad flag syntax: ---cols", "", 0, 0, {}},
      {{"-=x"}, Kind::Error, "bad flag syntax: -=x", "", 0, 0, {}},
      {{"--=x"}, Kind::Error, "bad flag syntax: --=x", "", 0, 0, {}},
      {{"-cols", "abc"},
       Kind::Error,
       R"(invalid value "abc" for flag -cols: parse error)",
       "",
       0,
       0,
       {}},
      {{"-cols="}, Kind::Error, R"(invalid value "" for flag -cols: parse error)", "", 0, 0, {}},
      {{"-rows", "-1"},
       Kind::Error,
       R"(invalid value "-1" for flag -rows: parse error)",
       "",
       0,
       0,
       {}},
      {{"-rows", "1\t\x1b"},
       Kind::Error,
       R"(invalid value "1\t\x1b" for flag -rows: parse error)",
       "",
       0,
       0,
       {}},
      {{"--cols=18446744073709551616"},
       Kind::Error,
       R"(invalid value "18446744073709551616" for flag -cols: value out of range)",
       "",
       0,
       0,
       {}},
  };
  for (const auto& c : cases) {
    NewFlags f;
    const auto out = f.set.parse(c.args);
    std::string label;
    for (const auto& a : c.args) label += quote(a) + " ";
    EXPECT_EQ(out.kind, c.kind) << label;
    EXPECT_EQ(out.message, c.message) << label;
    EXPECT_EQ(f.shell, c.shell) << label;
    EXPECT_EQ(f.cols, c.cols) << label;
    EXPECT_EQ(f.rows, c.rows) << label;
    EXPECT_EQ(out.rest, c.rest) << label;
  }
}

TEST(Flags, ParseUintForms) {
  const struct {
    const char* in;
    std::uint64_t want;
    const char* reason;  // nullptr when the text is accepted
  } cases[] = {
      {"0", 0, nullptr},
      {"00", 0, nullptr},
      {"10", 10, nullptr},
      {"010", 8, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"0x1F", 31, nullptr},
      {"0XfF", 255, nullptr},
      {"0b101", 5, nullptr},
      {"0B1", 1, nullptr},
      {"0x_1f", 31, nullptr},
      {"0_17", 15, nullptr},
      {"0b1_0_1", 5, nullptr},
      {"18446744073709551615", kMax, nullptr},
      {"0xFFFF_FFFF_FFFF_FFFF", kMax, nullptr},
      {"01777777777777777777777", kMax, nullptr},
      {"", 0, "parse error"},
      {"1_000", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0o", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0o8", 0, "parse error"},
      {"0x1g", 0, "parse error"},
      {"+1", 0, "parse error"},
      {"-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"0x1f_", 0, "parse error"},
      {"0__7", 0, "parse error"},
      {"0x__1", 0, "parse error"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"0x1_0000_0000_0000_0000", 0, "value out of range"},
      {"02000000000000000000000", 0, "value out of range"},
      {"99999999999999999999x", 0, "parse error"},  // syntax wins over range
      {"99999999999999999999_9", 0, "parse error"},
  };
  for (const auto& c : cases) {
    std::uint64_t v = 12345;
    std::string reason;
    const bool ok = parseUint(c.in, &v, &reason);
    if (c.reason == nullptr) {
      EXPECT_TRUE(ok) << c.in << ": " << reason;
      EXPECT_EQ(v, c.want) << c.in;
    } else {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(reason, c.reason) << c.in;
      EXPECT_EQ(v, 12345u) << c.in << ": target untouched on failure";
    }
  }
}

TEST(Flags, UsageListsOptionsByName) {
  NewFlags f;
  EXPECT_EQ(f.set.usage(), kNewUsage);

  std::string setupKey, api, name;
  FlagSet reg("register");
  reg.stringFlag("setup-key", &setupKey, "Setup key for registration (required)");
  reg.stringFlag("api", &api, "API URL (required)");
  reg.stringFlag("name", &name, "Device name (default: hostname)");
  EXPECT_EQ(reg.usage(),
            "Usage of register:\n"
            "  -api string\n    \tAPI URL (required)\n"
            "  -name string\n    \tDevice name (default: hostname)\n"
            "  -setup-key string\n    \tSetup key for registration (required)\n");

  // A target that is not zero when defined is its default, and usage says so.
  std::string mode = "fast lane";
  std::uint64_t level = 3;
  FlagSet d("d");
  d.stringFlag("mode", &mode, "Mode");
  d.uintFlag("level", &level, "Level");
  EXPECT_EQ(d.usage(),
            "Usage of d:\n"
            "  -level uint\n    \tLevel (default 3)\n"
            "  -mode string\n    \tMode (default \"fast lane\")\n");
}

struct ChildResult {
  int exitCode = -1;
  std::string out, err;
};

// Runs fn in a forked child with standard output and error captured; a child
// that returns from fn exits with 99.
ChildResult runInChild(const std::function<void()>& fn) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  std::fflush(nullptr);  // nothing buffered here may reach the child's output
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    fn();
    std::fflush(nullptr);
    std::_Exit(99);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ChildResult r;
  const auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  };
  drain(outPipe[0], r.out);  // the outputs are far below a pipe's capacity
  drain(errPipe[0], r.err);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

TEST(Flags, ParseOrExitEndsTheProcess) {
  const struct {
    Args args;
    int exitCode;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, kNewUsage},
      {{"-h", "x"}, 0, kNewUsage},
      {{"--bogus"}, 2, std::string("flag provided but not defined: -bogus\n") + kNewUsage},
      {{"-cols"}, 2, std::string("flag needs an argument: -cols\n") + kNewUsage},
      {{"---x"}, 2, std::string("bad flag syntax: ---x\n") + kNewUsage},
      {{"-rows=1_0"},
       2,
       std::string("invalid value \"1_0\" for flag -rows: parse error\n") + kNewUsage},
  };
  for (const auto& c : cases) {
    const auto r = runInChild([&] {
      std::printf("pending output\n");  // buffered: a pipe is not a terminal
      NewFlags f;
      f.set.parseOrExit(c.args);
    });
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "pending output\n") << "stdio is flushed before the exit";
  }

  // On success it returns the arguments after the options.
  NewFlags f;
  const Args args{"-cols", "7", "--", "x"};
  EXPECT_EQ(f.set.parseOrExit(args), Args{"x"});
  EXPECT_EQ(f.cols, 7u);
}

}  // namespace
}  // namespace quillvex::base
