// The record one image of the agent hands the next, the memory file that
// carries it, and the check of the program file that is to take over.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/agent_fixture.h"
#include "agent/handover.h"
#include "agent/recording_viewer.h"
#include "base/base64.h"
#include "base/io.h"
#include "base/process.h"
#include "localipc/client.h"
#include "localipc/socket.h"
#include "support/testenv.h"

namespace quillvex::agent {
namespace {

using namespace std::chrono_literals;

// A memory file holding `text`, sealed against writing when `seal`.
int memoryFile(const std::string& text, bool seal) {
  int fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(base::writeAll(fd, text));
  if (seal) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK), 0);
  }
  return fd;
}

TEST(Handover, RecordReadsBackWithEverySessionAndViewer) {
  Handover h;
  h.version = "v1.2.3";
  h.config = config::Config{.apiURL = "https://api.example",
                            .gatewayURL = "wss://gw.example/ws",
                            .agentToken = "tok-\"1\"",
                            .hostID = "h-1",
                            .deviceName = "box"};
  session::SavedSession s;
  s.id = "s-1";
  s.shell = "/bin/bash";
  s.seq = 4;
  s.createdAt = base::Time::fromUnix(1700000000, 123456789, base::Time::Zone::Local);
  s.pid = 4321;
  s.terminal = 9;
  s.cols = 120;
  s.rows = 40;
  s.sizes["gateway"] = {120, 40};
  s.sizes["local:2"] = {200, 50};
  for (int i = 0; i < 256; ++i) s.scrollback.push_back(static_cast<std::uint8_t>(i));
  s.outputEnd = 5'000'000'000;  // offsets past 32 bits survive
  s.input = {'l', 's', '\r'};
  h.sessions.push_back(s);
  s.id = "s-2";
  s.graceLeft = 90s;
  s.scrollback.clear();
  s.outputEnd = 0;
  s.input.clear();
  h.sessions.push_back(s);
  h.server.listener = 5;
  h.server.lock = 6;
  h.server.lastConn = 17;
  h.server.viewers.push_back({.fd = 11,
                              .conn = 12,
                              .session = "s-1",
                              .cursor = 700,
                              .replayEnd = 900,  // still in its replay
                              .input = "{\"type\":\"session.da",
                              .output = std::string("\x1b[0m\0\xff", 5)});

  // This image's format (the scrollbacks raw after the record, or in the
  // arena it names), and those before it, which an upgrade from an older
  // image hands over: 2 (every scrollback raw after the record, no arena)
  // and 1 (the scrollbacks inside the record as Base64).
  for (const std::int64_t format : {kHandoverFormat, std::int64_t{2}, kOldestHandoverFormat}) {
    SCOPED_TRACE("format " + std::to_string(format));
    int fd;
    if (format == kHandoverFormat) {
      Handover copy = h;
      auto mem = writeHandover(copy);
      ASSERT_TRUE(mem) << mem.error().text();
      EXPECT_EQ(fcntl(mem->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      fd = mem->release();
    } else if (format == 2) {
      // As an image of that format wrote it.
      Handover old = h;
      old.format = 2;
      std::string raw;
      for (auto& s : old.sessions) {
        old.scrollbacks.push_back(s.scrollback.size());
        raw.append(s.scrollback.begin(), s.scrollback.end());
        s.scrollback.clear();
      }
      fd = memoryFile(proto::toJSON(old) + std::string(1, '\0') + raw, true);
    } else {
      Handover old = h;
      old.format = format;
      fd = memoryFile(proto::toJSON(old), true);
    }
    auto back = readHandover(fd);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the memory file is closed once read";
    EXPECT_EQ(back->version, "v1.2.3");
    EXPECT_EQ(back->config, h.config);
    ASSERT_EQ(back->sessions.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& a = h.sessions[i];
      const auto& b = back->sessions[i];
      EXPECT_EQ(b.id, a.id);
      EXPECT_EQ(b.shell, a.shell);
      EXPECT_EQ(b.seq, a.seq);
      EXPECT_EQ(b.createdAt, a.createdAt);
      EXPECT_EQ(b.pid, a.pid);
      EXPECT_EQ(b.terminal, a.terminal);
      EXPECT_EQ(b.cols, a.cols);
      EXPECT_EQ(b.rows, a.rows);
      EXPECT_EQ(b.sizes, a.sizes);
      EXPECT_EQ(b.graceLeft, a.graceLeft);
      EXPECT_EQ(b.scrollbackBytes(), a.scrollback);
      EXPECT_EQ(b.outputEnd, a.outputEnd);
      EXPECT_EQ(b.input, a.input);
    }
    EXPECT_EQ(back->server.listener, 5);
    EXPECT_EQ(back->server.lock, 6);
    EXPECT_EQ(back->server.lastConn, 17);
    ASSERT_EQ(back->server.viewers.size(), 1u);
    EXPECT_EQ(back->server.viewers[0].fd, 11);
    EXPECT_EQ(back->server.viewers[0].conn, 12);
    EXPECT_EQ(back->server.viewers[0].session, "s-1");
    EXPECT_EQ(back->server.viewers[0].cursor, 700u);
    EXPECT_EQ(back->server.viewers[0].replayEnd, 900u);
    EXPECT_EQ(back->server.viewers[0].input, h.server.viewers[0].input);
    EXPECT_EQ(back->server.viewers[0].output, h.server.viewers[0].output);
    EXPECT_EQ(handoverFds(*back), (std::vector<int>{9, 9, 5, 6, 11}));
  }

  // Sessions whose rings lie in the arena the record names are written as
  // their slot and offsets, without a byte of their scrollback; the others
  // as before.
  {
    Handover withArena = h;
    withArena.arenaFd = 13;
    withArena.arenaSlotSize = 262144;
    withArena.sessions[0].slot = session::ScrollbackSlot{2, 4'999'999'744, 5'000'000'000};
    withArena.sessions[1].scrollback = {'r', 'a', 'w'};
    auto mem = writeHandover(withArena);
    ASSERT_TRUE(mem) << mem.error().text();
    struct stat st {};
    ASSERT_EQ(fstat(mem->get(), &st), 0);
    auto back = readHandover(mem->release());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->format, 3);
    EXPECT_EQ(back->arenaFd, 13);
    EXPECT_EQ(back->arenaSlotSize, 262144u);
    ASSERT_EQ(back->sessions.size(), 2u);
    ASSERT_TRUE(back->sessions[0].slot.has_value());
    EXPECT_EQ(back->sessions[0].slot->index, 2u);
    EXPECT_EQ(back->sessions[0].slot->begin, 4'999'999'744u);
    EXPECT_EQ(back->sessions[0].slot->end, 5'000'000'000u);
    EXPECT_TRUE(back->sessions[0].scrollbackBytes().empty());
    EXPECT_FALSE(back->sessions[1].slot.has_value());
    EXPECT_EQ(back->sessions[1].scrollbackBytes(), (std::vector<std::uint8_t>{'r', 'a', 'w'}));
    EXPECT_EQ(back->scrollbacks, (std::vector<std::uint64_t>{0, 3}));
    EXPECT_LT(static_cast<std::size_t>(st.st_size), 4096u) << "no scrollback copied";
    EXPECT_EQ(handoverFds(*back), (std::vector<int>{9, 9, 5, 6, 11, 13}));

    // Without an arena no slot is named: the bytes go raw, as in format 2.
    Handover noArena = h;
    noArena.sessions[0].slot = session::ScrollbackSlot{2, 0, 256};
    auto raw = writeHandover(noArena);
    ASSERT_TRUE(raw) << raw.error().text();
    auto rawBack = readHandover(raw->release());
    ASSERT_TRUE(rawBack) << rawBack.error().text();
    EXPECT_EQ(rawBack->arenaFd, -1);
    EXPECT_FALSE(rawBack->sessions[0].slot.has_value());
    EXPECT_EQ(rawBack->sessions[0].scrollbackBytes(), h.sessions[0].scrollback);
  }
  EXPECT_EQ(formatsLine(), "1 2 3\n");

  // A record of an image that did not carry its configuration.
  auto older = readHandover(memoryFile("{\"format\":1,\"version\":\"v1.0.0\"}", true));
  ASSERT_TRUE(older) << older.error().text();
  EXPECT_FALSE(older->config.has_value());
}

TEST(Handover, OnlyASealedMemoryFileOfThisFormatIsRead) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[1]);
  struct Case {
    std::string name;
    int fd;
    std::string error;
  };
  const int unsealed = memoryFile(proto::toJSON(Handover{}), false);
  const Case cases[] = {
      {"pipe", p[0],
       "handover descriptor " + std::to_string(p[0]) + " is not a sealed memory file"},
      {"unsealed", unsealed,
       "handover descriptor " + std::to_string(unsealed) + " is not a sealed memory file"},
      {"other format", memoryFile("{\"format\":4,\"sessions\":\"anything\"}", true),
       "handover record of format 4, not 3"},
      {"no format", memoryFile("{\"sessions\":[]}", true), "handover record of format 0, not 3"},
      {"not JSON", memoryFile("{\"format\":1,", true), "handover record: invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = readHandover(c.fd);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
  }
}

TEST(Handover, TheProgramFileMustAnswerWithThisFormat) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    std::string script;  // empty: no file
    mode_t mode;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"answers", "#!/bin/sh\necho 0 1 2 3\n", 0755, ""},
      {"reads an older format only", "#!/bin/sh\necho 1 2\n", 0755,
       "reads handover formats 1, 2, not 3"},
      {"missing", "", 0, "open: no such file or directory"},
      {"not executable", "#!/bin/sh\necho 1\n", 0644, "not executable"},
      {"fails", "#!/bin/sh\nexit 4\n", 0755, "exited with exit status 4"},
      {"killed", "#!/bin/sh\nkill -9 $$\n", 0755, "was killed by signal 9"},
      {"older", "#!/bin/sh\necho 0\n", 0755, "reads handover formats 0, not 3"},
      {"silent", "#!/bin/sh\n", 0755, "reads no handover format"},
      {"hangs", "#!/bin/sh\nexec sleep 60\n", 0755, "did not finish within 1500ms"},
      {"stays after its answer", "#!/bin/sh\necho 1\nexec >&-\nexec sleep 60\n", 0755,
       "did not finish within 1500ms"},
      {"leaves a child holding its output",
       "#!/bin/sh\nsleep 60 &\necho $! >" + dir.file("child") + "\necho 1\n", 0755,
       "did not finish within 1500ms"},
      {"floods", "#!/bin/sh\nexec yes 1\n", 0755, "printed more than 4096 bytes"},
      {"not a program",
       "\x7f"
       "ELF garbage",
       0755, "exec "},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    if (!c.script.empty()) testing::writeFile(path, c.script, c.mode);
    // Long enough for any program file that ends by itself.
    auto r = checkSuccessor(path, 1500ms);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text().rfind("program file " + path, 0), 0u) << r.error().text();
  }
  // What a refused program file started is gone with it.
  std::ifstream childFile(dir.file("child"));
  pid_t child = 0;
  ASSERT_TRUE(childFile >> child);
  EXPECT_TRUE(waitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
  }));
  // A folder is not a program file.
  auto r = checkSuccessor(dir.path(), 300ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("not a regular file"), std::string::npos);
}

// A new image reaps what the earlier one left: every child but the shells it
// was handed, ended or still running, while a shell's exit stays for its
// session to take. (Every other child of the test process goes too; the
// tests before leave none.)
TEST(Handover, ChildrenLeftByAnEarlierImageAreReapedButNoShell) {
  auto start = [](std::vector<std::string> argv) {
    auto pid = base::spawn(argv[0], argv, base::processEnv(), {});
    EXPECT_TRUE(pid) << pid.error().text();
    return pid ? *pid : -1;
  };
  const pid_t ended = start({"/bin/true"});
  const pid_t running = start({"/bin/sleep", "60"});
  const pid_t shell = start({"/bin/sleep", "60"});
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);

  auto reaped = reapStrays({shell});
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, (std::vector<pid_t>{std::min(ended, running), std::max(ended, running)}));
  for (pid_t pid : {ended, running}) {
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  info = {};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the shell still runs";
  kill(shell, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// An exec that fails after everything was paused and written down leaves
// the agent as it was: descriptors close-on-exec again, no variable left in
// the environment, the sessions and the control socket serving.
TEST_F(AgentTest, AFailedExecResumesEverythingInPlace) {
  Agent agent(configFor("ws://127.0.0.1:" + std::to_string(deadPort()) + "/ws"), logs_.logger(),
              fastTiming(), "v-test");
  ASSERT_TRUE(agent.start());
  auto guard = boost::asio::make_work_guard(agent.loop());
  std::thread loop([&] { agent.runLoop(); });
  std::shared_ptr<RecordingViewer> screen;
  ASSERT_TRUE(agent.onLoop([&] {
    auto s = agent.sessions().startSession("kept", "/bin/sh", 80, 24);
    if (!s) return false;
    screen = std::make_shared<RecordingViewer>(*s, "screen", true);
    return agent.sessions().addViewer("kept", screen).has_value();
  }));

  agent.onLoop([&] {
    agent.sessions().write("kept", base::base64Encode(std::string_view("echo be''fore\n")));
  });
  ASSERT_TRUE(screen->waitFor("before"));
  auto scrollback = [&] {
    return agent.onLoop([&] { return agent.sessions().getSession("kept")->scrollback().bytes(); });
  };
  const auto before = scrollback();

  auto saved = agent.onLoop([&] { return agent.pauseForHandover(); });
  ASSERT_EQ(saved.sessions.size(), 1u);
  // The ring lies in the arena, which the record names.
  ASSERT_GE(saved.arenaFd, 0);
  EXPECT_EQ(saved.arenaSlotSize, kScrollbackSize);
  ASSERT_TRUE(saved.sessions[0].slot.has_value());
  EXPECT_EQ(saved.sessions[0].slot->end, before.size());
  EXPECT_EQ(saved.version, "v-test");
  EXPECT_GE(saved.server.listener, 0);
  EXPECT_GE(saved.server.lock, 0);
  // Typed while paused: the shell runs it; its output waits for the resume.
  agent.onLoop([&] {
    agent.sessions().write("kept", base::base64Encode(std::string_view("echo pa''used\n")));
  });

  // A file that cannot be executed.
  testing::writeFile(files_.file("data"), "not a program", 0644);
  ProgramFile data{.path = files_.file("data"),
                   .fd = base::UniqueFd(::open(files_.file("data").c_str(), O_RDONLY | O_CLOEXEC))};
  const base::Error err = execSuccessor(data, {data.path, "run"}, saved);
  EXPECT_NE(err.text().find("permission denied"), std::string::npos) << err.text();
  EXPECT_EQ(fcntl(data.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(std::getenv(std::string(kHandoverEnv).c_str()), nullptr);
  for (int fd : handoverFds(saved)) {
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "descriptor " << fd;
  }

  agent.onLoop([&] { agent.resumeAfterHandover(); });
  EXPECT_TRUE(screen->waitFor("paused"));
  // The scrollback is as it was, and goes on.
  const auto after = scrollback();
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  agent.onLoop([&] {
    agent.sessions().write("kept", base::base64Encode(std::string_view("echo re''sumed\n")));
  });
  EXPECT_TRUE(screen->waitFor("resumed"));
  auto conn = localipc::dialUnix(home_.runtimeDir() + "/quillvex-agent.sock");
  ASSERT_TRUE(conn) << conn.error().text();
  auto listed = localipc::doList(**conn);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "kept");
  agent.onLoop([&] { agent.stop(); });
  guard.reset();
  loop.join();
}

}  // namespace
}  // namespace quillvex::agent
