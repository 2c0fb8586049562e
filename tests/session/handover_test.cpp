// Sessions paused, written down and carried on: what an upgrade in place of
// the agent does with them, in one process.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "harness.h"
#include "proto/json.h"
#include "session/saved_session.h"
#include "session/scrollback_arena.h"

namespace quillvex::session {
namespace {

using testing::echoMarker;
using testing::Harness;
using testing::marker;
using testing::Recorder;

TEST(SessionHandover, PausedSessionsAreWrittenDownWholeAndResumeWhereTheyStood) {
  Harness h(256 * 1024, std::chrono::hours(1));
  auto lone = h.start("lone");
  auto watched = h.start("watched");
  auto sub = std::make_shared<Recorder>("viewer");
  ASSERT_TRUE(h.attach("watched", sub, true));
  h.setSize("watched", "viewer", 100, 30);
  h.input("lone", echoMarker("LONE"));
  h.input("watched", echoMarker("SEEN"));
  ASSERT_TRUE(sub->waitOutput(marker("SEEN")));
  // The lone session's output is in its scrollback before the pause.
  auto probe = std::make_shared<Recorder>("probe");
  ASSERT_TRUE(h.attach("lone", probe, true));
  ASSERT_TRUE(probe->waitOutput(marker("LONE")));
  h.detach("lone", "probe");
  ASSERT_TRUE(sub->waitFor([&] { return !sub->resizes().empty(); }));

  h.onLoop([&] { h.m().pause(); });
  // Typed while paused: the shell runs it, its output waits in the terminal.
  h.input("watched", echoMarker("PAUSED"));
  const auto saved = h.onLoop([&] { return h.m().save(); });
  const std::uint64_t watchedEnd = h.onLoop([&] { return watched->scrollback().end(); });
  ASSERT_EQ(saved.size(), 2u);
  const SavedSession& a = saved[0];
  const SavedSession& b = saved[1];
  EXPECT_EQ(a.id, "lone");
  EXPECT_EQ(a.shell, "/bin/sh");
  EXPECT_EQ(a.createdAt, lone->createdAt());
  EXPECT_EQ(a.pid, lone->pid());
  EXPECT_GE(a.terminal, 0);
  ASSERT_TRUE(a.graceLeft.has_value());  // no subscriber: its grace period runs
  EXPECT_GT(*a.graceLeft, std::chrono::minutes(59));
  EXPECT_LE(*a.graceLeft, std::chrono::hours(1));
  const auto held = a.scrollbackBytes();
  EXPECT_NE(std::string(held.begin(), held.end()).find(marker("LONE")), std::string::npos);
  EXPECT_EQ(a.outputEnd, held.size());
  EXPECT_EQ(b.id, "watched");
  EXPECT_EQ(b.outputEnd, watchedEnd);
  EXPECT_EQ(sub->cursor().pos, watchedEnd) << "the viewer had taken everything before the pause";
  EXPECT_FALSE(b.graceLeft.has_value());
  EXPECT_EQ(b.cols, 100);
  EXPECT_EQ(b.rows, 30);
  ASSERT_TRUE(b.sizes.contains("viewer"));
  EXPECT_EQ(b.sizes.at("viewer"), std::make_pair(std::uint16_t{100}, std::uint16_t{30}));

  // Its JSON form reads back as it was written.
  SavedSession back;
  ASSERT_TRUE(proto::fromJSON(proto::toJSON(a), back));
  EXPECT_EQ(back.id, a.id);
  EXPECT_EQ(back.createdAt, a.createdAt);
  EXPECT_EQ(back.createdAt.zone(), base::Time::Zone::Local);
  EXPECT_EQ(back.pid, a.pid);
  EXPECT_EQ(back.terminal, a.terminal);
  EXPECT_EQ(back.graceLeft, a.graceLeft);
  EXPECT_EQ(back.scrollback, held);
  EXPECT_EQ(back.sizes, a.sizes);
  EXPECT_EQ(back.outputEnd, a.outputEnd);
  EXPECT_EQ(back.input, a.input);

  // Resumed, nothing was lost: the viewer gets what the shell printed while
  // the session was paused, and the sessions serve as before.
  EXPECT_EQ(sub->output().find(marker("PAUSED")), std::string::npos);
  h.onLoop([&] { h.m().resume(); });
  ASSERT_TRUE(sub->waitOutput(marker("PAUSED")));
  h.input("watched", echoMarker("AFTER"));
  EXPECT_TRUE(sub->waitOutput(marker("AFTER")));
  EXPECT_TRUE(sub->closes().empty());
  EXPECT_EQ(sub->cursor().jumps, 0u);
  const std::string out = sub->output();
  EXPECT_EQ(out.find(marker("PAUSED")), out.rfind(marker("PAUSED"))) << "taken twice: " << out;
  EXPECT_EQ(h.onLoop([&] { return h.m().listSessions().size(); }), 2u);
}

// A shell that ends while its session is paused is left unreaped: the record
// names a process the next image can still wait for, and so tell its exit
// code; taken up again, the session ends as usual.
TEST(SessionHandover, ShellEndingWhilePausedIsLeftForTheNextImage) {
  Harness h;
  auto s = h.start("paused");
  ASSERT_TRUE(s);
  const pid_t pid = s->pid();
  h.onLoop([&] { h.m().pause(); });
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // A session not paused ends after that: its SIGCHLD has every session
  // look at its shell, the paused one's included.
  ASSERT_TRUE(h.start("fence"));
  h.input("fence", "exit\n");
  ASSERT_EQ(h.waitClosed("fence"), 0);

  info = {};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0)
      << "the paused session's shell was reaped: " << std::strerror(errno);
  EXPECT_EQ(info.si_pid, pid);
  const auto saved = h.onLoop([&] { return h.m().save(); });
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].pid, pid);

  h.onLoop([&] { h.m().resume(); });
  EXPECT_EQ(h.waitClosed("paused"), -1);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A terminal and shell of this process's own, as an earlier image would
// leave them: the controller side, non-blocking, and the shell's pid.
struct OwnShell {
  int terminal = -1;
  pid_t pid = -1;
  OwnShell() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    pid = forkpty(&terminal, nullptr, nullptr, &ws);
    if (pid == 0) {
      execl("/bin/sh", "/bin/sh", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
};

TEST(SessionHandover, RestoredSessionsCarryOnAndBadRecordsAreRefused) {
  Harness h(256 * 1024, std::chrono::hours(1));
  OwnShell shell;
  ASSERT_GT(shell.pid, 0);
  SavedSession good;
  good.id = "carried";
  good.shell = "/bin/sh";
  good.seq = 7;
  good.createdAt = base::Time::fromUnix(1700000000, 5, base::Time::Zone::Local);
  good.pid = shell.pid;
  good.terminal = shell.terminal;
  good.cols = 90;
  good.rows = 20;
  good.sizes["local:3"] = {90, 20};
  good.graceLeft = std::chrono::seconds(30);
  const std::string earlier = "earlier output\r\n";
  good.scrollback.assign(earlier.begin(), earlier.end());
  // The last image's offsets: its viewers' cursors stay valid.
  good.outputEnd = 1'000'000;
  const std::string queued = echoMarker("QUEUED");
  good.input.assign(queued.begin(), queued.end());

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  close(pipeFds[1]);
  SavedSession notATerminal = good;
  notATerminal.id = "pipe";
  notATerminal.terminal = pipeFds[0];
  notATerminal.pid = -1;
  OwnShell second;
  SavedSession notAChild = good;
  notAChild.id = "stranger";
  notAChild.terminal = second.terminal;
  notAChild.pid = 1;

  h.onLoop([&] { h.m().restore({good, notATerminal, notAChild}); });
  const auto listed = h.onLoop([&] { return h.m().listSessions(); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, "carried");
  EXPECT_EQ(listed[0].createdAt, good.createdAt);
  EXPECT_EQ(listed[0].cols, 90);
  EXPECT_TRUE(h.hasRecord(Harness::record(
      base::Level::Error, "session restore failed",
      {{"session_id", "pipe"},
       {"error",
        "session pipe: descriptor " + std::to_string(pipeFds[0]) + " is not a terminal"}})));
  EXPECT_TRUE(h.hasRecord(Harness::record(
      base::Level::Error, "session restore failed",
      {{"session_id", "stranger"}, {"error", "session stranger: process 1 is not a child"}})));
  // What could not be carried on is closed: the stranger's terminal too.
  EXPECT_LT(fcntl(second.terminal, F_GETFD), 0);
  waitpid(second.pid, nullptr, 0);

  // A viewer added before the start gets every byte from then on; the
  // scrollback and the queued input came along.
  auto viewer = std::make_shared<Recorder>("local:3");
  ASSERT_TRUE(h.attach("carried", viewer, false));
  EXPECT_EQ(viewer->start(), good.outputEnd);
  h.onLoop([&] { h.m().startRestored(); });
  ASSERT_TRUE(viewer->waitOutput(marker("QUEUED")));
  h.input("carried", "stty size; " + echoMarker("SIZE"));
  ASSERT_TRUE(viewer->waitOutput(marker("SIZE")));
  EXPECT_NE(viewer->output().find("20 90\r\n"), std::string::npos) << viewer->output();
  auto late = std::make_shared<Recorder>("late");
  ASSERT_TRUE(h.attach("carried", late, true));
  ASSERT_TRUE(late->waitOutput(marker("SIZE")));
  EXPECT_EQ(late->start(), good.outputEnd - earlier.size());
  EXPECT_EQ(late->output().rfind(earlier, 0), 0u) << late->output();
  EXPECT_EQ(late->output().substr(earlier.size()),
            viewer->output().substr(0, late->outputSize() - earlier.size()));
  // New sessions follow the carried ones in the creation order.
  h.start("new-one");
  EXPECT_EQ(h.onLoop([&] { return h.m().listSessions(); }).back().id, "new-one");
}

// The memory a file holds, in bytes (0 where holes were punched).
std::size_t resident(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return static_cast<std::size_t>(st.st_blocks) * 512;
}

// Sessions whose rings lie in the slots of an earlier image's arena: with
// slots of this image's ring size, each ring is taken up where it lies (the
// file's memory itself) and the arena becomes the manager's; with slots of
// another size, each is copied into a ring of this image's own and the
// earlier arena closed. Either way a record whose slot is outside the file,
// named twice or with offsets that do not fit fails alone, and a slot no
// session took gives its memory back.
TEST(SessionHandover, ScrollbacksInAHandedOverArenaCarryOn) {
  const std::size_t kRing = 16 * 1024;
  for (const std::size_t handedSlot : {kRing, 2 * kRing}) {
    SCOPED_TRACE("handed slots of " + std::to_string(handedSlot) + " bytes");
    const bool inPlace = handedSlot == kRing;
    auto own = ScrollbackArena::create(kRing);
    ASSERT_TRUE(own);
    Harness h(kRing, std::chrono::hours(1), *own);

    // The earlier image's arena: slot 1 holds a scrollback that wraps around
    // the slot's end; slots 0 and 2 hold output of sessions gone since.
    const int fd = memfd_create("earlier", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(3 * handedSlot)), 0);
    const std::string junk(handedSlot, 'j');
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(2 * handedSlot)),
              static_cast<ssize_t>(junk.size()));
    std::string earlier;
    for (int i = 0; earlier.size() < kRing - 100; ++i) {
      earlier += "line " + std::to_string(i) + "\r\n";
    }
    const std::uint64_t end = 5 * handedSlot + 300;  // the range wraps at the slot's end
    const std::uint64_t begin = end - earlier.size();
    for (std::uint64_t o = begin; o < end; ++o) {
      const off_t at = static_cast<off_t>(handedSlot + o % handedSlot);
      ASSERT_EQ(pwrite(fd, &earlier[o - begin], 1, at), 1);
    }
    auto adopted = ScrollbackArena::adopt(fd, handedSlot);
    ASSERT_TRUE(adopted) << adopted.error().text();

    OwnShell shell, twice, outside, misfit;
    SavedSession good;
    good.id = "carried";
    good.shell = "/bin/sh";
    good.pid = shell.pid;
    good.terminal = shell.terminal;
    good.outputEnd = end;
    good.slot = ScrollbackSlot{1, begin, end};
    SavedSession again = good;
    again.id = "twice";
    again.pid = twice.pid;
    again.terminal = twice.terminal;
    SavedSession far = good;
    far.id = "outside";
    far.pid = outside.pid;
    far.terminal = outside.terminal;
    far.slot->index = 3;
    SavedSession wide = good;
    wide.id = "misfit";
    wide.pid = misfit.pid;
    wide.terminal = misfit.terminal;
    wide.slot = ScrollbackSlot{2, end - handedSlot - 1, end};
    h.onLoop([&] { h.m().restore({good, again, far, wide}, *adopted); });

    const auto listed = h.onLoop([&] { return h.m().listSessions(); });
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "carried");
    for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
             {"twice", "session twice: slot 1 of the scrollback arena is taken"},
             {"outside", "session outside: slot 3 is outside the scrollback arena's 3 slots"},
             {"misfit", "session misfit: scrollback offsets " +
                            std::to_string(end - handedSlot - 1) + ".." + std::to_string(end) +
                            " do not fit a slot of " + std::to_string(handedSlot) +
                            " bytes ending at " + std::to_string(end)}}) {
      EXPECT_TRUE(h.hasRecord(Harness::record(base::Level::Error, "session restore failed",
                                              {{"session_id", id}, {"error", error}})))
          << id << "\n"
          << ::testing::PrintToString(h.logLines());
    }
    for (const OwnShell* failed : {&twice, &outside, &misfit}) {
      EXPECT_LT(fcntl(failed->terminal, F_GETFD), 0) << "the failed session's terminal is closed";
      waitpid(failed->pid, nullptr, 0);
    }

    // A replay is the scrollback the earlier image had, at its offsets.
    auto late = std::make_shared<Recorder>("late");
    ASSERT_TRUE(h.attach("carried", late, true));
    ASSERT_TRUE(late->waitFor([&] { return late->outputSize() >= earlier.size(); }));
    EXPECT_EQ(late->start(), begin);
    EXPECT_EQ(late->output(), earlier);

    auto carried = h.onLoop([&] { return h.m().getSession("carried"); });
    const auto slot = h.onLoop([&] { return carried->scrollback().storage().slot(); });
    h.onLoop([&] { h.m().startRestored(); });
    h.input("carried", echoMarker("AFTER"));
    ASSERT_TRUE(late->waitOutput(marker("AFTER")));
    if (inPlace) {
      // The ring is the handed file's slot 1, which the manager keeps using;
      // the slots no session took gave their memory back.
      EXPECT_EQ(h.onLoop([&] { return h.m().arena(); }), *adopted);
      EXPECT_EQ(slot, 1u);
      std::string file(handedSlot, '\0');
      ASSERT_EQ(pread(fd, file.data(), file.size(), static_cast<off_t>(handedSlot)),
                static_cast<ssize_t>(handedSlot));
      EXPECT_NE(file.find(marker("AFTER")), std::string::npos) << "output goes into the slot";
      EXPECT_EQ(resident(fd), handedSlot);
      // A new session takes the lowest free slot; the carried one, ended,
      // gives its slot's memory back.
      auto next = h.start("next");
      EXPECT_EQ(h.onLoop([&] { return next->scrollback().storage().slot(); }), 0u);
      h.close("carried");
      ASSERT_TRUE(h.waitClosed("carried"));
      h.onLoop([&] { late->drop(); });
      carried.reset();
      EXPECT_TRUE(quillvex::testing::waitUntil([&] { return resident(fd) < handedSlot; }))
          << resident(fd);
    } else {
      // Copied into a ring of this image's arena; nothing holds the earlier
      // arena any more, which closes with its last holder.
      EXPECT_EQ(h.onLoop([&] { return h.m().arena(); }), *own);
      EXPECT_EQ(slot, 0u);
      EXPECT_EQ(adopted->use_count(), 1) << "only this test holds the earlier arena";
      adopted->reset();
      EXPECT_LT(fcntl(fd, F_GETFD), 0);
    }
  }
}

// A restored session without a viewer has what was left of its grace period,
// not a whole one; one that had no grace running gets a whole one.
TEST(SessionHandover, RestoredSessionKeepsTheGraceItHadLeft) {
  Harness h(4096, std::chrono::hours(1));
  OwnShell shell;
  ASSERT_GT(shell.pid, 0);
  SavedSession rec;
  rec.id = "short-lived";
  rec.shell = "/bin/sh";
  rec.pid = shell.pid;
  rec.terminal = shell.terminal;
  rec.graceLeft = std::chrono::milliseconds(200);
  OwnShell other;
  SavedSession kept = rec;
  kept.id = "kept";
  kept.pid = other.pid;
  kept.terminal = other.terminal;
  kept.graceLeft.reset();
  h.onLoop([&] {
    h.m().restore({rec, kept});
    h.m().startRestored();
  });
  EXPECT_EQ(h.waitClosed("short-lived"), -1);
  EXPECT_TRUE(h.hasRecord(
      Harness::record(base::Level::Info, "session grace expired", {{"session_id", "short-li"}})));
  EXPECT_TRUE(h.info("kept"));
}

}  // namespace
}  // namespace quillvex::session
