#include "session/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/base64.h"
#include "base/short_id.h"
#include "harness.h"

namespace quillvex::session {
namespace {

using namespace testing;
using base::Level;

TEST(ManagerTest, StartUsesDefaultSizeAndReportsIt) {
  struct Case {
    std::uint16_t cols, rows;
    std::uint16_t wantCols, wantRows;
  };
  const Case cases[] = {{0, 0, 80, 24}, {120, 0, 120, 24}, {0, 30, 80, 30}, {100, 40, 100, 40}};
  Harness h;
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "size-" + std::to_string(n++);
    auto s = h.start(id, c.cols, c.rows);
    ASSERT_TRUE(s);
    auto sub = std::make_shared<Recorder>("probe");
    ASSERT_TRUE(h.attach(id, sub, true));
    h.input(id, "stty size; " + echoMarker("SZ"));
    ASSERT_TRUE(sub->waitOutput(marker("SZ")));
    std::string want = std::to_string(c.wantRows) + " " + std::to_string(c.wantCols);
    EXPECT_NE(sub->output().find(want + "\r\n"), std::string::npos)
        << "terminal size for " << c.cols << "x" << c.rows << ": " << sub->output();
    auto created = h.created().back();
    EXPECT_EQ(created.id, id);
    EXPECT_EQ(created.shell, "/bin/sh");
    EXPECT_EQ(created.cols, c.wantCols);
    EXPECT_EQ(created.rows, c.wantRows);
    EXPECT_EQ(created.subscribers, 0);
    EXPECT_EQ(h.info(id)->cols, c.wantCols);
  }
}

TEST(ManagerTest, ShellDefaultsToSHELLThenBash) {
  Harness h;
  {
    quillvex::testing::ScopedEnv shell("SHELL", "/bin/sh");
    auto s = h.startSession("from-env", "", 0, 0);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->shell(), "/bin/sh");
  }
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash here";
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    quillvex::testing::ScopedEnv shell("SHELL", value);
    auto s = h.startSession("default", "", 0, 0);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->shell(), "/bin/bash");
    // A login shell: argv is {"/bin/bash", "-l"}.
    std::string cmdline =
        quillvex::testing::readFile("/proc/" + std::to_string((*s)->pid()) + "/cmdline");
    EXPECT_EQ(cmdline, std::string("/bin/bash\0-l\0", 13));
    h.close("default");
    ASSERT_TRUE(h.waitClosed("default"));
  }
}

TEST(ManagerTest, StartErrorsLeaveNoTrace) {
  Harness h;
  struct Case {
    std::string id, shell, want;
  };
  ASSERT_TRUE(h.start("abcde"));
  ASSERT_TRUE(h.start("0123456789abcdef"));
  const Case cases[] = {
      {"abcde", "/bin/sh", "session abcde already exists"},
      {"0123456789abcdef", "/bin/sh", "session 01234567 already exists"},
      {"x1", "nosuchshell", "exec: \"nosuchshell\": executable file not found in $PATH"},
      {"x2", "/no/such/shell", "exec: \"/no/such/shell\": no such file or directory"},
  };
  auto linesBefore = h.logLines().size();
  for (const auto& c : cases) {
    auto r = h.startSession(c.id, c.shell, 0, 0);
    ASSERT_FALSE(r) << c.shell;
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_EQ(h.created().size(), 2u);
  EXPECT_EQ(h.logLines().size(), linesBefore);
  EXPECT_EQ(h.onLoop([&] { return h.m().listSessions().size(); }), 2u);
  EXPECT_FALSE(h.info("x1"));
  EXPECT_EQ(childCount(), 2) << "a refused start left a shell";
}

// The shell's environment has terminal defaults and names its session
// (QUILLVEX_SESSION), in place of the one an agent started inside another
// session inherited.
TEST(ManagerTest, ShellEnvironmentGetsTerminalDefaultsAndItsSessionID) {
  struct Case {
    std::optional<std::string> term, colorterm;
    std::string want;
  };
  const Case cases[] = {
      {"dumb", std::nullopt, "T=xterm-256color C=truecolor N=1"},
      {std::nullopt, "", "T=xterm-256color C=truecolor N=1"},
      {"screen", "24bit", "T=screen C=24bit N=1"},
  };
  Harness h;
  quillvex::testing::ScopedEnv outer("QUILLVEX_SESSION", "outer-session");
  int n = 0;
  for (const auto& c : cases) {
    quillvex::testing::ScopedEnv term("TERM", c.term), color("COLORTERM", c.colorterm);
    std::string id = "env-" + std::to_string(n++);
    ASSERT_TRUE(h.start(id));
    auto sub = std::make_shared<Recorder>("probe");
    ASSERT_TRUE(h.attach(id, sub, false));
    // N and Q count TERM and QUILLVEX_SESSION entries in the environment the
    // shell's commands get.
    h.input(id,
            "echo \"T=$TERM C=$COLORTERM N=$(env | grep -c ^TERM=) S=$QUILLVEX_SESSION "
            "Q=$(env | grep -c ^QUILLVEX_SESSION=)\"; " +
                echoMarker("E"));
    ASSERT_TRUE(sub->waitOutput(marker("E")));
    EXPECT_NE(sub->output().find(c.want + " S=" + id + " Q=1\r\n"), std::string::npos)
        << sub->output();
  }
}

// A session's shell starts in the folder asked for when that is an absolute
// path to a folder; anything else leaves it in the agent's own folder.
TEST(ManagerTest, ShellStartsInTheFolderAskedForOrTheAgents) {
  quillvex::testing::TempDir dirs;
  const std::string folder = dirs.file("work");
  ::mkdir(folder.c_str(), 0755);
  quillvex::testing::writeFile(dirs.file("file"), "");
  std::unique_ptr<char, decltype(&std::free)> own(::getcwd(nullptr, 0), &std::free);
  ASSERT_TRUE(own);
  const std::string agents = own.get();
  struct Case {
    std::string workDir, want;
  };
  const Case cases[] = {
      {folder, folder},
      {"", agents},
      {"work", agents},  // relative
      {dirs.file("missing"), agents},
      {dirs.file("file"), agents},
      {folder + std::string(1, '\0') + "x", agents},
  };
  Harness h;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workDir);
    std::string id = "dir-" + std::to_string(n++);
    ASSERT_TRUE(h.startSession(id, "/bin/sh", 0, 0, c.workDir));
    auto sub = std::make_shared<Recorder>("probe");
    ASSERT_TRUE(h.attach(id, sub, false));
    h.input(id, "echo \"at:$(pwd -P):\"; " + echoMarker("D"));
    ASSERT_TRUE(sub->waitOutput(marker("D")));
    std::string want = std::filesystem::canonical(c.want).string();
    EXPECT_NE(sub->output().find("at:" + want + ":"), std::string::npos) << sub->output();
  }
}

TEST(ManagerTest, ExitCodesReachSubscribersHookAndLog) {
  struct Case {
    std::string id;
    std::string command;  // empty: close() kills the shell
    int want;
  };
  const Case cases[] = {
      {"exit-zero", "exit 0\n", 0},
      {"exit-three", "exit 3\n", 3},
      {"killed-1", "", -1},
  };
  Harness h;
  for (const auto& c : cases) {
    ASSERT_TRUE(h.start(c.id));
    auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
    ASSERT_TRUE(h.attach(c.id, a, false));
    ASSERT_TRUE(h.attach(c.id, b, false));
    if (c.command.empty())
      h.close(c.id);
    else
      h.input(c.id, c.command);
    auto code = h.waitClosed(c.id);
    ASSERT_TRUE(code) << c.id;
    EXPECT_EQ(*code, c.want) << c.id;
    for (const auto& sub : {a, b}) {
      auto closes = sub->closes();
      ASSERT_EQ(closes.size(), 1u) << c.id;
      EXPECT_EQ(closes[0].reason, "closed");
      EXPECT_EQ(closes[0].code, c.want);
    }
    EXPECT_TRUE(
        h.hasRecord(Harness::record(Level::Info, "session ended",
                                    {{"session_id", base::shortID(c.id)}, {"exit_code", c.want}})));
    // Gone: not found, input and Close do nothing, the id can be used again.
    EXPECT_FALSE(h.info(c.id));
    EXPECT_EQ(h.attach(c.id, a, false).error().text(), "session not found");
    h.input(c.id, "echo x\n");
    h.close(c.id);
  }
  // The ordinary end of a shell shows as an I/O error on the controller side.
  EXPECT_TRUE(h.hasRecord(Harness::record(
      Level::Warn, "pty read error",
      {{"session_id", "exit-thr"}, {"error", base::Error("read /dev/ptmx: input/output error")}})));
  ASSERT_TRUE(h.start("exit-zero"));
  EXPECT_TRUE(h.hasRecord(Harness::record(Level::Info, "session started",
                                          {{"session_id", "exit-zer"}, {"shell", "/bin/sh"}})));
  EXPECT_EQ(childCount(), 1) << "ended shells must have been reaped";
}

TEST(ManagerTest, WriteDropsInvalidBase64Whole) {
  Harness h;
  ASSERT_TRUE(h.start("w"));
  auto sub = std::make_shared<Recorder>("s");
  ASSERT_TRUE(h.attach("w", sub, false));
  h.onLoop([&] {
    // A valid prefix followed by a bad byte: not even the prefix may be written.
    h.m().write("w", base::base64Encode("echo BAD$((1+1))\n") + "!");
    h.m().write("w", "");
    h.m().write("nosuch", base::base64Encode("echo x\n"));
  });
  // CR and LF inside Base64 are skipped.
  std::string good = base::base64Encode(echoMarker("GOOD"));
  good.insert(4, "\r\n");
  h.onLoop([&] { h.m().write("w", good); });
  ASSERT_TRUE(sub->waitOutput(marker("GOOD")));
  EXPECT_EQ(sub->output().find("BAD"), std::string::npos) << sub->output();
}

TEST(ManagerTest, ListSessionsOldestFirst) {
  Harness h;
  auto list = h.onLoop([&] { return h.m().listSessions(); });
  EXPECT_TRUE(list.empty());
  for (const char* id : {"c", "a", "b"}) ASSERT_TRUE(h.start(id));
  list = h.onLoop([&] { return h.m().listSessions(); });
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "c");
  EXPECT_EQ(list[1].id, "a");
  EXPECT_EQ(list[2].id, "b");
  EXPECT_EQ(list[0].cols, 80);
  EXPECT_EQ(list[0].subscribers, 0);
  h.onLoop([&] { h.m().closeAll(); });
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(h.waitClosed(id), -1);
  EXPECT_TRUE(h.onLoop([&] { return h.m().listSessions(); }).empty());
}

// The shell inherits neither the agent's descriptors nor its signal set-up.
TEST(ManagerTest, ShellGetsCleanDescriptorsAndSignals) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaked, 3);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  Harness h;
  auto s = h.start("clean");
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(s);
  auto sub = std::make_shared<Recorder>("s");
  ASSERT_TRUE(h.attach("clean", sub, true));
  h.input("clean", "ls /proc/$$/fd/" + std::to_string(leaked) +
                       " >/dev/null 2>&1 && echo FD=LEAKED || echo FD=CLOSED; "
                       "grep -E '^Sig(Blk|Ign)' /proc/self/status; " +
                       echoMarker("SIG"));
  ASSERT_TRUE(sub->waitOutput(marker("SIG")));
  ::close(leaked);
  std::string out = sub->output();
  EXPECT_NE(out.find("FD=CLOSED"), std::string::npos) << out;
  auto field = [&](const std::string& name) {
    auto p = out.find(name + ":\t");
    return p == std::string::npos ? ~0ull
                                  : std::stoull(out.substr(p + name.size() + 2, 16), nullptr, 16);
  };
  EXPECT_EQ(field("SigBlk"), 0ull) << out;
  EXPECT_EQ(field("SigIgn") & (1ull << (SIGPIPE - 1)), 0ull)
      << "SIGPIPE ignored in the shell: " << out;
}

// Input is queued per session: a program that never reads its input holds
// up neither the caller of Write nor input to other sessions.
TEST(ManagerTest, StuckSessionDoesNotBlockWriteOrOtherSessions) {
  Harness h;
  ASSERT_TRUE(h.start("stuck"));
  ASSERT_TRUE(h.start("other"));
  auto stuck = std::make_shared<Recorder>("s"), other = std::make_shared<Recorder>("o");
  ASSERT_TRUE(h.attach("stuck", stuck, false));
  ASSERT_TRUE(h.attach("other", other, false));
  h.input("stuck", "stty -echo; " + echoMarker("SLEEP") + "sleep 1000\n");
  ASSERT_TRUE(stuck->waitOutput(marker("SLEEP")));

  // 3 MiB of lines into a terminal whose program does not read: far beyond
  // what the terminal buffers and the 1 MiB queue hold.
  std::string line(1023, 'x');
  line += '\n';
  std::string piece;
  for (int i = 0; i < 64; ++i) piece += line;  // 64 KiB
  std::string encoded = base::base64Encode(piece);
  h.onLoop([&] {
    for (int i = 0; i < 48; ++i) h.m().write("stuck", encoded);
  });

  h.input("other", echoMarker("ALIVE"));
  EXPECT_TRUE(other->waitOutput(marker("ALIVE")));
  EXPECT_TRUE(h.waitRecord(Harness::record(Level::Warn, "session input dropped",
                                           {{"session_id", "stuck"}, {"bytes", 65536}})));
  int drops = 0;
  for (const auto& l : h.logLines()) drops += l.find("session input dropped") != std::string::npos;
  EXPECT_EQ(drops, 1) << "one record per overflow episode";

  // The stuck session still takes Close and ends.
  h.close("stuck");
  EXPECT_EQ(h.waitClosed("stuck"), -1);
}

// Bulk traffic through the terminal, each way, arrives whole and in order:
// input that the terminal cannot take at once waits in the queue and goes
// in as the program reads, and output is read to its last byte, also when
// the shell ends right after it.
TEST(ManagerTest, BulkTrafficArrivesWhole) {
  constexpr std::size_t kBulk = 300'000;  // far beyond what the terminal buffers
  Harness h;
  quillvex::testing::TempDir dir;

  ASSERT_TRUE(h.start("in"));
  auto in = std::make_shared<Recorder>("s");
  ASSERT_TRUE(h.attach("in", in, false));
  // One line: the shell has read all of it before the marker appears, so
  // that none of the bulk goes to the shell instead of head.
  const std::string got = dir.file("got");
  h.input("in", "stty raw -echo; echo RAW$((1+1)); head -c " + std::to_string(kBulk) + " >" + got +
                    "; echo got$((1+1))\n");
  ASSERT_TRUE(in->waitOutput(marker("RAW")));
  // In pieces of numbered lines, each piece a separate write.
  std::string sent;
  for (int piece = 0; sent.size() < kBulk; ++piece) {
    std::string text;
    for (int line = 0; line < 200; ++line) {
      text += "piece " + std::to_string(piece) + " line " + std::to_string(line) + "\n";
    }
    text.resize(std::min(text.size(), kBulk - sent.size()));
    h.input("in", text);
    sent += text;
  }
  ASSERT_TRUE(in->waitOutput(marker("got"))) << in->output().substr(0, 300);
  const std::string received = quillvex::testing::readFile(got);
  EXPECT_EQ(received.size(), kBulk);
  EXPECT_TRUE(received == sent) << "the input came in another order";

  struct Case {
    std::string id;
    std::size_t bulk;
    // The viewer takes nothing until the session has ended: what the shell
    // printed last is still there to take (the session stays readable).
    bool heldToTheEnd;
  };
  for (const Case& c : {Case{"out", kBulk, false}, Case{"out-held", 100'000, true}}) {
    ASSERT_TRUE(h.start(c.id));
    auto out = std::make_shared<Recorder>("s");
    ASSERT_TRUE(h.attach(c.id, out, false));
    if (c.heldToTheEnd) h.onLoop([&] { out->hold(true); });
    h.input(c.id, "stty -echo; echo B$((1+1)); head -c " + std::to_string(c.bulk) +
                      " /dev/zero | tr '\\0' Q; echo E$((1+1)); exit 0\n");
    EXPECT_EQ(h.waitClosed(c.id), 0) << c.id;
    if (c.heldToTheEnd) {
      ASSERT_EQ(out->closes().size(), 1u);
      h.onLoop([&] { out->hold(false); });
    }
    EXPECT_NE(out->output().find("B2\r\n" + std::string(c.bulk, 'Q') + "E2\r\n"), std::string::npos)
        << c.id << ": " << out->outputSize() << " bytes";
  }
}

// Shells are reaped as they exit (on SIGCHLD), each by its pid: none is left
// a zombie, and another child of the process, exited before them, stays for
// whoever started it to wait for.
TEST(ManagerTest, ExitedShellsAreReapedAndOtherChildrenLeftAlone) {
  Harness h;
  const pid_t own = ::fork();
  if (own == 0) ::_exit(7);
  ASSERT_GT(own, 0);
  ASSERT_TRUE(quillvex::testing::waitUntil([&] {
    // Field 3 of /proc/<pid>/stat, after the parenthesised name: its state.
    std::string stat = quillvex::testing::readFile("/proc/" + std::to_string(own) + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 1, 3, " Z ") == 0;
  }));
  std::vector<pid_t> shells;
  for (const auto& [id, command] : {std::pair{"five", "exit 5\n"}, std::pair{"zero", "exit\n"}}) {
    auto s = h.start(id);
    ASSERT_TRUE(s);
    shells.push_back(s->pid());
    h.input(id, command);
  }
  EXPECT_EQ(h.waitClosed("five"), 5);
  EXPECT_EQ(h.waitClosed("zero"), 0);
  for (pid_t shell : shells) {
    errno = 0;
    EXPECT_EQ(::waitpid(shell, nullptr, WNOHANG), -1) << "shell " << shell << " not reaped";
    EXPECT_EQ(errno, ECHILD);
  }
  EXPECT_EQ(childCount(), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, WNOHANG), own) << "the manager reaped a child not its own";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

// Posts `fn` to the loop through `hops` posts, each from the one before.
void postAfterHops(boost::asio::io_context& ioc, int hops, std::function<void()> fn) {
  boost::asio::post(ioc, [&ioc, hops, fn = std::move(fn)]() mutable {
    if (hops == 0)
      fn();
    else
      postAfterHops(ioc, hops - 1, std::move(fn));
  });
}

// A SIGCHLD whose handling is under way on the loop when the manager ends
// reaches no manager: after shutdown() the manager holds nothing on the
// loop, and its destruction leaves nothing there. The end comes some hops of
// the loop after the signal, so that in one of the rounds the signal's
// handler is queued but has not run yet.
TEST(ManagerTest, ChildSignalAtTheEndReachesNoManager) {
  for (const bool destroy : {false, true}) {
    for (int hops = 0; hops < 6; ++hops) {
      SCOPED_TRACE((destroy ? "destroyed, hops " : "shut down, hops ") + std::to_string(hops));
      Loop loop;
      base::Logger logger([](std::string_view) {}, base::Level::Info);
      std::unique_ptr<Manager> m;
      loop.run(
          [&] { m = std::make_unique<Manager>(loop.ioc(), logger, 4096, std::chrono::hours(1)); });
      pid_t child = -1;
      loop.run([&] {
        child = ::fork();
        if (child == 0) ::_exit(0);
        // Until it has exited (not reaped) and the process has taken its
        // signal.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        postAfterHops(loop.ioc(), hops, [&] {
          if (destroy)
            m.reset();
          else
            m->shutdown();
        });
      });
      const bool finished = loop.finish(std::chrono::seconds(5));
      EXPECT_TRUE(finished) << "the loop is still busy";
      if (finished)
        m.reset();
      else
        loop.run([&] { m.reset(); });
      ASSERT_GT(child, 0);
      EXPECT_EQ(::waitpid(child, nullptr, 0), child);
      if (!finished) break;
    }
  }
}

// The end of the manager ends every session at once, also one whose terminal
// a background job holds open after its shell is killed: viewers closed,
// hooks called, shells reaped; the manager starts nothing after.
TEST(ManagerTest, ShutdownEndsEverySessionAtOnce) {
  {
    Harness h;
    ASSERT_TRUE(h.start("one"));
    ASSERT_TRUE(h.start("two"));
    // A background job keeps the terminal open after the shell is killed
    // (until its next write after the hang-up fails).
    auto sub = std::make_shared<Recorder>("s");
    ASSERT_TRUE(h.attach("two", sub, false));
    h.input("two", "while echo tick >/dev/tty; do sleep 0.2; done & " + echoMarker("BG"));
    ASSERT_TRUE(sub->waitOutput(marker("BG")));
    const auto began = std::chrono::steady_clock::now();
    h.onLoop([&] { h.m().shutdown(std::chrono::seconds(20)); });
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
        << "shutdown waited for the background job";
    auto closed = h.closed();
    std::sort(closed.begin(), closed.end());
    const std::vector<std::pair<std::string, int>> want = {{"one", -1}, {"two", -1}};
    EXPECT_EQ(closed, want);
    ASSERT_EQ(sub->closes().size(), 1u);
    EXPECT_EQ(sub->closes()[0].reason, "closed");
    EXPECT_EQ(sub->closes()[0].code, -1);
    EXPECT_EQ(childCount(), 0);
    EXPECT_FALSE(h.info("one"));
    auto late = h.startSession("late", "/bin/sh", 0, 0);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "session manager closed");
  }
  // Destroying the manager does the same.
  {
    Harness h;
    ASSERT_TRUE(h.start("one"));
    auto sub = std::make_shared<Recorder>("s");
    ASSERT_TRUE(h.attach("one", sub, false));
    h.input("one", "while echo tick >/dev/tty; do sleep 0.2; done & " + echoMarker("BG"));
    ASSERT_TRUE(sub->waitOutput(marker("BG")));
  }
  EXPECT_EQ(childCount(), 0);
}

}  // namespace
}  // namespace quillvex::session
