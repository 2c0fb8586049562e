// The POSIX plumbing of base: descriptors, writes, the task gate, paths,
// program look-up and start.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scope_exit.h"
#include "base/short_id.h"
#include "support/testenv.h"

namespace quillvex::base {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testing::TempDir;
using testing::waitUntil;

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

std::pair<UniqueFd, UniqueFd> pipePair(int flags = O_CLOEXEC) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, flags), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads from fd until `want` bytes have come or the writer is gone.
std::string readBytes(int fd, std::size_t want) {
  std::string out;
  char buf[4096];
  while (out.size() < want) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// ---- UniqueFd ----------------------------------------------------------------

TEST(UniqueFd, OwnsExactlyOneDescriptorThroughMovesResetAndRelease) {
  auto [r, w] = pipePair();
  const int rfd = r.get(), wfd = w.get();

  UniqueFd moved(std::move(r));
  EXPECT_FALSE(r);
  EXPECT_EQ(moved.get(), rfd);

  // Move assignment closes what the target held.
  moved = std::move(w);
  EXPECT_FALSE(isOpen(rfd));
  EXPECT_EQ(moved.get(), wfd);
  // Self-move keeps the descriptor (through a reference, as it happens in
  // real code: compilers reject the literal form).
  UniqueFd& same = moved;
  moved = std::move(same);
  EXPECT_TRUE(isOpen(wfd));

  const int released = moved.release();
  EXPECT_EQ(released, wfd);
  EXPECT_FALSE(moved);
  EXPECT_TRUE(isOpen(wfd));

  moved.reset(released);
  moved.reset(released);  // resetting to the descriptor held keeps it open
  EXPECT_TRUE(isOpen(wfd));
  {
    UniqueFd last(moved.release());
    EXPECT_TRUE(last);
  }
  EXPECT_FALSE(isOpen(wfd));
}

// ---- writes ------------------------------------------------------------------

TEST(Io, WriteSomeTakesWhatAFullPipeHoldsAndThenNothing) {
  auto [r, w] = pipePair(O_CLOEXEC | O_NONBLOCK);
  const int cap = ::fcntl(w.get(), F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  const std::string data = pattern(static_cast<std::size_t>(cap) * 3 + 100);

  auto first = writeSome(w.get(), data);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, static_cast<std::size_t>(cap));  // partial: the pipe is full
  auto second = writeSome(w.get(), std::string_view(data).substr(*first));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);  // EAGAIN: nothing taken, no error

  EXPECT_EQ(readBytes(r.get(), *first), data.substr(0, *first));
  const std::span<const std::uint8_t> rest(
      reinterpret_cast<const std::uint8_t*>(data.data()) + *first, data.size() - *first);
  auto third = writeSome(w.get(), rest.first(10));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 10u);
}

TEST(Io, WriteAllWaitsForAFullPipeAndDeliversEveryByteInOrder) {
  const std::string data = pattern(1 << 20);
  for (int flags : {O_CLOEXEC, O_CLOEXEC | O_NONBLOCK}) {
    auto [r, w] = pipePair(flags);
    std::string got;
    std::thread reader([&, fd = r.get()] { got = readBytes(fd, data.size()); });
    auto done = writeAll(w.get(), data);
    w.reset();  // ends the reader's wait even when the write gave up
    reader.join();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(got == data) << "flags " << flags << ": " << got.size() << " bytes";
  }
}

std::atomic<int> interrupts{0};

TEST(Io, WriteAllCarriesOnAfterInterruptedWrites) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = [](int) { interrupts.fetch_add(1); };
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write is interrupted
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ScopeExit restore([&] { ::sigaction(SIGUSR1, &old, nullptr); });

  auto [r, w] = pipePair();
  const std::string data = pattern(1 << 20);
  std::atomic<bool> finished{false};
  Result<> result;
  // The writer closes its end when done, so the read below ends either way.
  std::thread writer([&, fd = std::move(w)]() mutable {
    result = writeAll(fd.get(), data);
    fd.reset();
    finished = true;
  });
  // The pipe is full long before 1 MiB: the writer is blocked in write(2),
  // or soon will be, when the signals come.
  const int before = interrupts.load();
  EXPECT_TRUE(waitUntil([&] {
    if (finished) return true;
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    return interrupts.load() - before >= 5;
  }));
  EXPECT_FALSE(finished) << "writeAll returned before the pipe was read";
  const std::string got = readBytes(r.get(), data.size());
  writer.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(got == data) << got.size() << " bytes";
}

TEST(Io, WritingToAPipeWithoutReaderFailsWithEpipe) {
  // SIGPIPE is blocked in this thread only, and taken back before the mask is
  // restored, so the test process never dies of it.
  sigset_t pipeSet, old;
  ::sigemptyset(&pipeSet);
  ::sigaddset(&pipeSet, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSet, &old), 0);
  ScopeExit restore([&] {
    const timespec now{};
    while (::sigtimedwait(&pipeSet, nullptr, &now) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });

  auto [r, w] = pipePair();
  r.reset();
  auto all = writeAll(w.get(), "hello");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "write: broken pipe");
  EXPECT_EQ(all.error().sysErrno(), EPIPE);
  auto some = writeSome(w.get(), "hello");
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().sysErrno(), EPIPE);
}

TEST(Io, SocketSendsNeverWaitNorRaiseSigpipe) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  // A blocking socket: sendSome still returns once the buffer is full. Should
  // it wait instead, the peer's end is shut down after the bound to free it.
  std::atomic<bool> filled{false};
  std::size_t total = 0;
  std::thread filler([&] {
    const std::string chunk = pattern(64 * 1024);
    for (;;) {
      auto n = sendSome(a.get(), chunk);
      if (!n || *n == 0) break;
      total += *n;
    }
    filled = true;
  });
  const bool returned = waitUntil([&] { return filled.load(); });
  if (!returned) ::shutdown(b.get(), SHUT_RD);
  filler.join();
  EXPECT_TRUE(returned) << "sendSome waited for room";
  EXPECT_GT(total, 0u);

  b.reset();  // the peer is gone: EPIPE, and the process lives on
  auto some = sendSome(a.get(), "x");
  ASSERT_FALSE(some);
  EXPECT_EQ(some.error().sysErrno(), EPIPE);
  auto all = sendAll(a.get(), "x");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().text(), "write: broken pipe");
}

TEST(Path, CleanPathIsLexical) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"/", "/"},        {"//a///b//", "/a/b"}, {"a/./b/.", "a/b"},
      {"/../a", "/a"},     {"a/../..", ".."}, {"../a/../b", "../b"}, {"/a/b/../../..", "/"},
      {"a/b/../c", "a/c"}, {"./", "."},       {"a/", "a"},           {"..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(ShortID, CutsBytesOnly) {
  EXPECT_EQ(shortID("0123456789abcdef"), "01234567");
  EXPECT_EQ(shortID("0123456789abcdef", 12), "0123456789ab");
  EXPECT_EQ(shortID("abc"), "abc");
  EXPECT_EQ(shortID("h\xc3\xa9llo", 2), "h\xc3");  // a code point may be split
}

TEST(ScopeExit, RunsOnLeavingTheScopeUnlessReleased) {
  int runs = 0;
  {
    ScopeExit count([&] { ++runs; });
  }
  {
    ScopeExit count([&] { ++runs; });
    count.release();
  }
  EXPECT_EQ(runs, 1);
}

// ---- programs ----------------------------------------------------------------

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"bin", "bin/sub", "other"})
      ASSERT_EQ(::mkdir(dir_.file(sub).c_str(), 0755), 0) << sub;
    testing::writeFile(dir_.file("bin/prog"), "#!/bin/sh\n", 0755);
    testing::writeFile(dir_.file("bin/plain"), "", 0644);
    testing::writeFile(dir_.file("other/plain"), "#!/bin/sh\n", 0755);
    testing::writeFile(dir_.file("bin/garbage"),
                       "\x7f"
                       "ELF garbage",
                       0755);
  }
  std::string bin() const { return dir_.file("bin"); }

  TempDir dir_;
};

TEST_F(Programs, LookPathSearchesAbsoluteFoldersForExecutableFiles) {
  const std::string other = dir_.file("other");
  const std::string notFound = ": executable file not found in $PATH";
  struct Case {
    std::string name, pathVar, want;
  };
  const Case cases[] = {
      {"prog", bin(), bin() + "/prog"},
      {"prog", "::" + dir_.path() + ":" + bin() + ":", bin() + "/prog"},
      // A file that is not executable is passed over for a later one.
      {"plain", bin() + ":" + other, other + "/plain"},
      {"plain", bin(), "exec: \"plain\"" + notFound},
      {"sub", bin(), "exec: \"sub\"" + notFound},    // a folder is no program
      {"prog", "bin", "exec: \"prog\"" + notFound},  // relative entries are skipped
      {"prog", "", "exec: \"prog\"" + notFound},
      {"", bin(), "exec: \"\"" + notFound},
      // A name with a slash is checked, not searched.
      {bin() + "/prog", "", bin() + "/prog"},
      {bin() + "/plain", other, "exec: \"" + bin() + "/plain\": permission denied"},
      {bin() + "/sub", "", "exec: \"" + bin() + "/sub\": is a directory"},
      {bin() + "/none", bin(), "exec: \"" + bin() + "/none\": no such file or directory"},
  };
  const std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());  // where "bin" would resolve
  for (const auto& c : cases) {
    auto got = lookPath(c.name, c.pathVar);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.name << " in " << c.pathVar;
  }
  std::filesystem::current_path(old);
}

TEST_F(Programs, SpawnRunsTheSetupAndGivesTheProgramACleanStart) {
  // What the child must not inherit: an ignored signal, a blocked signal and
  // a descriptor nobody marked close-on-exec.
  struct sigaction ign {};
  struct sigaction oldUsr2 {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &oldUsr2), 0);
  sigset_t hup, oldMask;
  ::sigemptyset(&hup);
  ::sigaddset(&hup, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &hup, &oldMask);
  ScopeExit restore([&] {
    ::sigaction(SIGUSR2, &oldUsr2, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  });
  // Far above the descriptors the child opens itself; no O_CLOEXEC.
  UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd leaked(::fcntl(devNull.get(), F_DUPFD, 100));
  ASSERT_TRUE(leaked);

  // Runs the program `argv` names with `env`, its standard output redirected
  // by the setup hook, and returns that output.
  const auto run = [](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto path = lookPath(argv[0], "/usr/bin:/bin");
    EXPECT_TRUE(path) << path.error().text();
    auto out = makePipe();
    EXPECT_TRUE(out) << out.error().text();
    if (!path || !out) return std::string();
    const int outW = out->second.get();
    auto pid = spawn(*path, argv, env, [outW] { return ::dup2(outW, 1) < 0 ? errno : 0; });
    EXPECT_TRUE(pid) << pid.error().text();
    if (!pid) return std::string();
    out->second.reset();
    std::string text = readBytes(out->first.get(), 1 << 20);
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << ": " << status;
    return text;
  };

  // grep reads its own status and environment (no shell in between: a shell
  // sets its own signal mask).
  const std::string status = run({"grep", "-a", "-h", "-E", "^Sig(Ign|Blk)|GREETING",
                                  "/proc/self/status", "/proc/self/environ"},
                                 {"GREETING=hi there", "OTHER=x"});
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("GREETING=hi there\0OTHER=x\0"sv), std::string::npos) << status;

  // ls sees 0, 1, 2 and the folder it reads; the leaked descriptor is gone.
  const std::string fds = run({"ls", "/proc/self/fd"}, {});
  EXPECT_TRUE(fds.starts_with("0\n1\n2\n")) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked.get()) + "\n"), std::string::npos) << fds;
}

TEST_F(Programs, SpawnReportsSetupAndExecFailuresAfterReapingTheChild) {
  const std::vector<std::string> argv = {"garbage"};
  const std::string garbage = bin() + "/garbage";
  auto execFailed = spawn(garbage, argv, {}, {});
  ASSERT_FALSE(execFailed);
  EXPECT_EQ(execFailed.error().text(), "exec: \"" + garbage + "\": exec format error");
  EXPECT_EQ(execFailed.error().sysErrno(), ENOEXEC);

  auto setupFailed = spawn(
      bin() + "/prog", argv, {}, [] { return EPERM; }, "start prog");
  ASSERT_FALSE(setupFailed);
  EXPECT_EQ(setupFailed.error().text(), "start prog: operation not permitted");
  // Both children are reaped: none is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace quillvex::base
