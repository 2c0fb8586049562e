// Upgrading the running agent in place, as the built program meets it: the
// program file is replaced by one of another version and the agent gets
// SIGUSR2. Sessions, their scrollback, a local viewer's byte stream, the
// control socket and the process itself go on; a program file that cannot
// take over is refused and nothing changes.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "attach/attach_harness.h"
#include "localipc/client.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::Child;
using testing::PtyProgram;
using testing::Standin;
using testing::TempDir;
using testing::TestHome;

using namespace std::chrono_literals;

constexpr std::string_view kNextVersion = "v9.9.9-next";

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(files_.file("token"), "upgrade-token", 0600);
    testing::writeFile(files_.file("key"), "upgrade-key", 0600);
    svc_ = std::make_unique<Standin>(std::vector<std::string>{
        "--token-file", files_.file("token"), "--setup-key-file", files_.file("key")});
    // The agent runs from a program file of its own, which the tests replace.
    std::filesystem::create_directories(files_.file("bin"));
    install(QUILLVEX_BIN);
    auto reg = testing::runProcess(
        {program(), "register", "--setup-key", "-", "--api", svc_->url(), "--name", "box"}, env(),
        "upgrade-key\n", 60s);
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
    agent_ = std::make_unique<Child>(std::vector<std::string>{program(), "run"}, env());
    ASSERT_TRUE(agent_->waitErr("msg=\"connected to gateway\"", 30s)) << agent_->errText();
    ASSERT_TRUE(svc_->waitType("agent.hello"));
  }

  std::string program() { return files_.file("bin") + "/quillvex"; }

  // Puts `from` in place at program() as an upgrade does: a new file renamed
  // over the old one, which lives on as the running image.
  void install(const std::string& from) {
    const std::string tmp = program() + ".new";
    std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing);
    ::chmod(tmp.c_str(), 0755);
    std::filesystem::rename(tmp, program());
  }

  std::vector<std::string> env() {
    std::map<std::string, std::optional<std::string>> extra{{"SHELL", "/bin/sh"}};
    for (const char* p : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      extra.emplace(p, std::nullopt);
    return home_.env(extra);
  }

  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  std::vector<localipc::SessionEntry> list() {
    auto sessions = tryList();
    EXPECT_TRUE(sessions.has_value()) << sessions.error().text();
    return sessions ? *sessions : std::vector<localipc::SessionEntry>{};
  }
  // The same, where an upgrade may be under way: a request it finds open is
  // ended unanswered.
  base::Result<std::vector<localipc::SessionEntry>> tryList() {
    auto conn = localipc::dialUnix(socketPath());
    if (!conn) return base::fail(conn.error());
    return localipc::doList(**conn);
  }

  std::string agentVersion() {
    auto conn = localipc::dialUnix(socketPath());
    if (!conn) return "";
    auto status = localipc::doStatus(**conn);
    return status && *status ? (*status)->version : "";
  }

  std::string configPath() const { return home_.configHome() + "/quillvex/agent.yaml"; }

  // Replaces the program file with the next version, sends SIGUSR2 and waits
  // until the new image serves: upgraded, on the same socket, linked to the
  // gateway again.
  void upgradeOnce() { upgradeTo(QUILLVEX_NEXT_BIN); }

  // The same with `file` put in place as the program file.
  void upgradeTo(const std::string& file) {
    const std::size_t upgraded = errCount("msg=\"agent upgraded\"");
    const std::size_t hellos = svc_->count("agent.hello");
    install(file);
    agent_->signal(SIGUSR2);
    ASSERT_TRUE(
        testing::waitUntil([&] { return errCount("msg=\"agent upgraded\"") > upgraded; }, 30s))
        << agent_->errText();
    ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("agent.hello") > hellos; }, 30s))
        << agent_->errText();
    EXPECT_FALSE(agent_->wait(0ms).has_value());
  }

  std::size_t errCount(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : agent_->errLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // Opens a gateway session that prints `text` and waits until it came.
  void gatewaySession(const std::string& id, const std::string& text) {
    svc_->send("open " + id + " 80 24 /bin/sh");
    ASSERT_TRUE(svc_->waitType("session.ready", id));
    svc_->send("type " + id + " echo " + text + "-$((40+2))\\r");
    ASSERT_TRUE(svc_->waitOutput(id, text + "-42"));
    // And the prompt after it, so that the session prints nothing more.
    ASSERT_TRUE(testing::waitUntil([&] {
      const std::string out = svc_->output(id);
      return out.ends_with("# ") || out.ends_with("$ ");
    }));
  }

  // The gateway resumes session `id` (a client connects to it again); the
  // scrollback replayed.
  std::string resume(const std::string& id) {
    const std::size_t from = svc_->output(id).size();
    std::size_t resumed = 0;
    for (const auto& t : svc_->types(id)) resumed += t == "session.resumed";
    svc_->send("open " + id + " 80 24 /bin/sh");
    EXPECT_TRUE(testing::waitUntil([&] {
      std::size_t n = 0;
      for (const auto& t : svc_->types(id)) n += t == "session.resumed";
      return n > resumed;
    }));
    return svc_->output(id).substr(from);
  }

  // The session gatewaySession("gw-kept", "kept") opened is resumed by the
  // gateway on the agent's current link, replays its scrollback and runs
  // commands.
  void expectKeptSessionServes() {
    EXPECT_NE(resume("gw-kept").find("kept-42"), std::string::npos);
    svc_->send("type gw-kept echo still-$((40+2))\\r");
    EXPECT_TRUE(svc_->waitOutput("gw-kept", "still-42"));
  }

  TestHome home_;
  TempDir files_;
  std::unique_ptr<Standin> svc_;
  std::unique_ptr<Child> agent_;
};

// The children of process `pid`, each with its state letter ('Z' for one
// that ended and was not reaped).
std::map<pid_t, char> childrenOf(pid_t pid) {
  std::map<pid_t, char> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long child = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || child <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) S ppid ...": the name may hold blanks and parentheses.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == pid) out[static_cast<pid_t>(child)] = state;
  }
  ::closedir(dir);
  return out;
}

std::size_t zombies(const std::map<pid_t, char>& children) {
  std::size_t n = 0;
  for (const auto& [pid, state] : children) n += state == 'Z';
  return n;
}

// The memory files of process `pid` that hold its scrollbacks, as stat
// sees them through its descriptors.
std::vector<struct stat> scrollbackArenas(pid_t pid) {
  std::vector<struct stat> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string path = dir + "/" + e->d_name;
    char target[256] = {};
    if (::readlink(path.c_str(), target, sizeof target - 1) <= 0) continue;
    struct stat st {};
    if (std::string_view(target).starts_with("/memfd:quillvex-scrollback") &&
        ::stat(path.c_str(), &st) == 0) {
      out.push_back(st);
    }
  }
  ::closedir(d);
  return out;
}

// The memory the agent's one scrollback arena holds, in bytes; -1 when it
// has none or more than one.
long long arenaResident(pid_t pid) {
  const auto arenas = scrollbackArenas(pid);
  return arenas.size() == 1 ? static_cast<long long>(arenas[0].st_blocks) * 512 : -1;
}

// The counters <c1>, <c2>, ... a session printed, in the order they came
// (the status bar's sequences may stand between them).
std::vector<long> counters(const std::string& screen) {
  std::vector<long> out;
  static const std::regex kCounter("<c([0-9]+)>");
  for (auto it = std::sregex_iterator(screen.begin(), screen.end(), kCounter);
       it != std::sregex_iterator(); ++it) {
    out.push_back(std::stol((*it)[1]));
  }
  return out;
}

TEST_F(Upgrade, SessionsViewersAndTheSocketLiveThroughAnUpgrade) {
  // A local viewer on a session that counts without pause, through the
  // upgrade and after it.
  PtyProgram viewer({program(), "new", "--shell", "/bin/sh"}, env(), 80, 24);
  viewer.type("echo vi''ew-ready\r");
  ASSERT_NE(viewer.waitFor("view-ready"), std::string::npos);
  // The count ends when the test makes the stop file (an interrupt may be
  // missed by a shell caught between two commands of the loop).
  const std::string stop = files_.file("stop-counting");
  viewer.type("i=0; while [ $i -lt 100000 ] && [ ! -e " + stop +
              " ]; do i=$((i+1)); echo \"<c$i>\"; sleep 0.005; done\r");
  ASSERT_NE(viewer.waitFor("<c30>"), std::string::npos);

  // One session the gateway watches, one nobody watches.
  gatewaySession("gw-watched", "watched");
  gatewaySession("gw-alone", "alone");
  svc_->send("disconnect gw-alone");
  const std::string watchedBefore = resume("gw-watched");
  ASSERT_NE(watchedBefore.find("watched-42"), std::string::npos);

  const auto before = list();
  ASSERT_EQ(before.size(), 3u);
  const pid_t pid = agent_->pid();
  const auto arenasBefore = scrollbackArenas(pid);
  ASSERT_EQ(arenasBefore.size(), 1u);

  install(QUILLVEX_NEXT_BIN);
  agent_->signal(SIGUSR2);
  ASSERT_TRUE(agent_->waitErr("msg=\"agent upgraded\"", 30s)) << agent_->errText();
  EXPECT_TRUE(agent_->waitErr("to=" + std::string(kNextVersion)));

  // The same process serves on the same socket, with the same sessions,
  // whose scrollbacks lie where they lay: the new image took the old one's
  // arena over and has no other.
  EXPECT_FALSE(agent_->wait(0ms).has_value());
  EXPECT_EQ(agent_->pid(), pid);
  const auto arenasAfter = scrollbackArenas(pid);
  ASSERT_EQ(arenasAfter.size(), 1u);
  EXPECT_EQ(arenasAfter[0].st_ino, arenasBefore[0].st_ino);
  EXPECT_EQ(agentVersion(), kNextVersion);
  const auto after = list();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].createdAt, before[i].createdAt);
    EXPECT_EQ(after[i].shell, before[i].shell);
  }

  // The viewer was never detached, and its stream has no gap and no repeat:
  // counting goes on past the upgrade.
  const std::size_t upgradedAt = viewer.screen().size();
  ASSERT_NE(viewer.waitFor("\r\n", upgradedAt), std::string::npos);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto c = counters(viewer.screen().substr(upgradedAt));
        return c.size() >= 20;
      },
      30s));
  testing::writeFile(stop, "");
  viewer.type("echo ty''ped-$((6*7))\r");
  ASSERT_NE(viewer.waitFor("typed-42", upgradedAt), std::string::npos);
  const auto seen = counters(viewer.screen());
  ASSERT_GE(seen.size(), 50u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i], static_cast<long>(i) + 1)
        << "at " << i << " in " << ::testing::PrintToString(viewer.screen());
  }
  EXPECT_EQ(viewer.screen().find("detached"), std::string::npos);

  // The gateway link came back with every session listed, and a resume
  // replays the same scrollback.
  ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("agent.hello") == 2; }, 30s));
  const auto hello = svc_->received();
  std::size_t listed = 0;
  for (auto it = hello.rbegin(); it != hello.rend(); ++it) {
    if (it->at("type") != "agent.hello") continue;
    listed = it->at("data").at("sessions").as_array().size();
    break;
  }
  EXPECT_EQ(listed, 3u);
  EXPECT_EQ(resume("gw-watched"), watchedBefore);
  EXPECT_EQ(errCount("level=ERROR"), 0u) << agent_->errText();
}

// A scrollback that has wrapped around its ring is replayed byte for byte
// after an upgrade; a session that ends after it gives its ring's memory
// back.
TEST_F(Upgrade, AFullScrollbackCarriesOverWholeAndGoesWithItsSession) {
  gatewaySession("gw-full", "full");
  // Far more than a ring holds.
  svc_->send("type gw-full seq 1 60000; echo fil''led-$((40+2))\\r");
  ASSERT_TRUE(svc_->waitOutput("gw-full", "filled-42", 60s));
  ASSERT_TRUE(testing::waitUntil([&] {
    const std::string out = svc_->output("gw-full");
    return out.ends_with("# ") || out.ends_with("$ ");
  }));
  const std::string before = resume("gw-full");
  ASSERT_GE(before.size(), 256u * 1024) << "the ring is full";
  ASSERT_NE(before.find("59999\r\n60000\r\n"), std::string::npos);
  const long long fullResident = arenaResident(agent_->pid());
  ASSERT_GE(fullResident, 256 * 1024);

  upgradeOnce();
  EXPECT_EQ(resume("gw-full"), before);
  EXPECT_EQ(arenaResident(agent_->pid()), fullResident) << "nothing copied, nothing lost";

  auto conn = localipc::dialUnix(socketPath());
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(localipc::doKill(**conn, "gw-full"));
  EXPECT_TRUE(testing::waitUntil(
      [&] { return arenaResident(agent_->pid()) <= fullResident - 256 * 1024; }, 30s))
      << arenaResident(agent_->pid()) << " bytes held, " << fullResident << " before";
  EXPECT_EQ(errCount("level=ERROR"), 0u) << agent_->errText();
}

// A program file that cannot take over is refused with the reason; the
// agent serves on as it was: same sessions, same gateway link.
TEST_F(Upgrade, AProgramFileThatCannotTakeOverIsRefused) {
  struct Case {
    std::string name;
    std::string script;  // the program file's text; empty: no file at all
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", "", "open: no such file or directory"},
      {"exits at once", "#!/bin/sh\nexit 3\n", "exited with exit status 3"},
      {"older format", "#!/bin/sh\necho 1 2\n", "reads handover formats 1, 2, not 3"},
  };
  gatewaySession("gw-kept", "kept");
  const auto before = list();
  ASSERT_EQ(before.size(), 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(program());
    if (!c.script.empty()) testing::writeFile(program(), c.script, 0755);
    const std::size_t refusals = errCount("msg=\"upgrade refused\"");
    agent_->signal(SIGUSR2);
    ASSERT_TRUE(
        testing::waitUntil([&] { return errCount("msg=\"upgrade refused\"") > refusals; }, 30s))
        << agent_->errText();
    const auto lines = agent_->errLines();
    std::string refused;
    for (const auto& l : lines) {
      if (l.find("msg=\"upgrade refused\"") != std::string::npos) refused = l;
    }
    EXPECT_NE(refused.find("level=ERROR"), std::string::npos) << refused;
    EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
    const auto now = list();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].id, before[0].id);
    EXPECT_FALSE(agent_->wait(0ms).has_value());
  }
  svc_->send("type gw-kept echo still-$((40+2))\\r");
  EXPECT_TRUE(svc_->waitOutput("gw-kept", "still-42"));
  EXPECT_EQ(svc_->count("agent.hello"), 1u);
  EXPECT_EQ(errCount("agent upgraded"), 0u);
}

// The peak resident size of process `pid` in KiB (VmHWM); 0 when unknown.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long kib = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) kib = std::stol(line.substr(6));
  }
  return kib;
}

// A program file that gives its answer and stays, or answers without end,
// is refused within the check's limit, and nothing it started is left.
TEST_F(Upgrade, AProgramFileThatStaysOrFloodsIsCutShort) {
  struct Case {
    std::string name;
    std::string script;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"closes its output and stays", "#!/bin/sh\nexec >&-\nsleep 3600\n",
       "did not finish within 5s"},
      {"prints without end", "#!/bin/sh\nexec cat /dev/zero\n", "printed more than 4096 bytes"},
  };
  gatewaySession("gw-kept", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(files_.file("bad"), c.script, 0755);
    install(files_.file("bad"));
    const std::size_t refusals = errCount("msg=\"upgrade refused\"");
    const long peakBeforeKiB = peakResidentKiB(agent_->pid());
    agent_->signal(SIGUSR2);
    ASSERT_TRUE(
        testing::waitUntil([&] { return errCount("msg=\"upgrade refused\"") > refusals; }, 30s))
        << agent_->errText();
    std::string refused;
    for (const auto& l : agent_->errLines()) {
      if (l.find("msg=\"upgrade refused\"") != std::string::npos) refused = l;
    }
    EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
    // Whatever the program file started is gone: the only child left is the
    // session's shell.
    EXPECT_TRUE(testing::waitUntil([&] { return childrenOf(agent_->pid()).size() == 1; }, 10s))
        << ::testing::PrintToString(childrenOf(agent_->pid()));
    // The answer never made the agent hold much more than it did: its peak
    // resident size grew by less than 64 MiB (a sanitizer's own memory is in
    // both figures).
    EXPECT_LT(peakResidentKiB(agent_->pid()) - peakBeforeKiB, 64 * 1024)
        << "growth of the peak resident KiB";
    // And it still answers its signals: a later upgrade goes through.
    upgradeOnce();
    ASSERT_EQ(list().size(), 1u);
  }
  expectKeptSessionServes();
}

// A stop asked for while the program file is being checked ends the agent
// once the check is cut short, and the check's process with it.
TEST_F(Upgrade, AStopDuringAHangingCheckEndsTheAgent) {
  testing::writeFile(files_.file("bad"), "#!/bin/sh\nexec >&-\nexec sleep 3600\n", 0755);
  install(files_.file("bad"));
  agent_->signal(SIGUSR2);
  ASSERT_TRUE(agent_->waitErr("msg=\"upgrade requested\"", 30s)) << agent_->errText();
  std::map<pid_t, char> checks;
  ASSERT_TRUE(testing::waitUntil([&] {
    checks = childrenOf(agent_->pid());
    return !checks.empty();
  }));
  agent_->signal(SIGTERM);
  const auto code = agent_->wait(30s);
  ASSERT_TRUE(code.has_value()) << agent_->errText();
  EXPECT_EQ(*code, 0) << agent_->errText();
  for (const auto& [pid, state] : checks) {
    // Gone (or at most left unreaped by a parent it passed to).
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    EXPECT_TRUE(!std::getline(stat, line) || line.find(") Z ") != std::string::npos) << line;
  }
}

// The new image runs with the configuration the old one ran with, whatever
// the file holds at that moment: an upgrade never reads it.
TEST_F(Upgrade, TheRunningConfigurationCarriesOverWhateverTheFileSays) {
  std::string text;
  {
    std::ifstream in(configPath());
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_NE(text.find("api_url: "), std::string::npos) << text;
  std::string typo = text;
  typo.replace(typo.find("api_url: "), 9, "api_url: \"");  // an unterminated quote
  struct Case {
    std::string name;
    std::function<void()> apply;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { std::filesystem::remove(configPath()); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(configPath().c_str(), 0600), 0); }},
      {"too large",
       [&] {
         testing::writeFile(configPath(), text + "# " + std::string(70000, 'x') + "\n", 0600);
       }},
      {"a typo", [&] { testing::writeFile(configPath(), typo, 0600); }},
  };
  gatewaySession("gw-kept", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(configPath());
    c.apply();
    upgradeOnce();
    const auto now = list();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].id, "gw-kept");
  }
  // The gateway took the carried token each time, and the session still runs.
  expectKeptSessionServes();
  EXPECT_EQ(errCount("level=ERROR"), 0u) << agent_->errText();
  const auto token = text.find("agent_token: ");
  ASSERT_NE(token, std::string::npos) << text;
  const std::string value = text.substr(token + 13, text.find('\n', token) - token - 13);
  ASSERT_GE(value.size(), 8u);
  EXPECT_EQ(agent_->errText().find(value), std::string::npos) << "the token is never logged";
}

// What runs after the check is the very file that was checked, even when
// another file is renamed into place in between: here the checked program
// file itself renames a bad one over its own path while it answers.
TEST_F(Upgrade, TheFileExecutedIsTheFileChecked) {
  std::string head;
  {
    std::ifstream in(QUILLVEX_NEXT_BIN, std::ios::binary);
    head.resize(4096);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
  }
  struct Case {
    std::string name;
    std::string swapped;  // what is renamed into place after the answer
  };
  const std::vector<Case> cases = {
      {"a script that exits", "#!/bin/sh\nexit 0\n"},
      {"a truncated program", head},
      {"a program that becomes another", "#!/bin/sh\nexec sleep 60\n"},
  };
  const std::string bin = files_.file("bin");
  // Asked for its formats, the checked file answers and puts the bad file in
  // place; run, it puts the next version in place and becomes it.
  const std::string checked =
      "#!/bin/sh\n"
      "if [ \"$1\" = handover-formats ]; then\n"
      "  mv -f " +
      bin + "/swapped " + program() +
      "\n"
      "  echo 1 2 3\n"
      "  exit 0\n"
      "fi\n"
      "mv -f " +
      bin + "/next " + program() +
      "\n"
      "exec " +
      program() + " \"$@\"\n";
  gatewaySession("gw-kept", "kept");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(bin + "/swapped", c.swapped, 0755);
    std::filesystem::copy_file(QUILLVEX_NEXT_BIN, bin + "/next",
                               std::filesystem::copy_options::overwrite_existing);
    testing::writeFile(files_.file("checked"), checked, 0755);
    ASSERT_NO_FATAL_FAILURE(upgradeTo(files_.file("checked")));
    EXPECT_EQ(agentVersion(), kNextVersion);
    const auto now = list();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].id, "gw-kept");
  }
  expectKeptSessionServes();
}

// Upgrades asked for in quick succession, while sessions are started and
// ended alongside, leave no child of the agent unreaped.
TEST_F(Upgrade, RepeatedUpgradesLeaveNoZombie) {
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::thread sessions([&] {
    while (!done) {
      auto conn = localipc::dialUnix(socketPath());
      auto id = conn ? [&] {
        localipc::JsonReader reader(**conn);
        return localipc::doNew(**conn, reader, "/bin/sh", 80, 24);
      }()
                     : base::Result<std::string>(base::fail("no agent"));
      if (!id) {
        std::this_thread::sleep_for(10ms);  // the agent is between images
        continue;
      }
      ++started;
      auto killer = localipc::dialUnix(socketPath());
      if (killer) (void)localipc::doKill(**killer, *id);
    }
  });
  gatewaySession("gw-kept", "kept");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::size_t upgraded = errCount("msg=\"agent upgraded\"");
    install(i % 2 == 0 ? QUILLVEX_NEXT_BIN : QUILLVEX_BIN);
    // More requests while the first is checked and carried out.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (errCount("msg=\"agent upgraded\"") == upgraded &&
           std::chrono::steady_clock::now() < until) {
      agent_->signal(SIGUSR2);
      std::this_thread::sleep_for(3ms);
    }
    ASSERT_GT(errCount("msg=\"agent upgraded\""), upgraded) << agent_->errText();
  }
  done = true;
  sessions.join();
  EXPECT_GT(started.load(), 0);
  // Each image found the program file where it is installed.
  for (const auto& l : agent_->errLines()) {
    if (l.find("msg=\"upgrade requested\"") == std::string::npos) continue;
    EXPECT_NE(l.find("program=" + program()), std::string::npos) << l;
  }
  EXPECT_FALSE(agent_->wait(0ms).has_value());
  // Once the requests still under way are settled, the children left are
  // the shells of the sessions listed.
  // The last requests may still start one more upgrade, which ends a
  // request it finds open: the waits ask again.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto listed = tryList();
        return zombies(childrenOf(agent_->pid())) == 0 && listed && !listed->empty();
      },
      30s))
      << ::testing::PrintToString(childrenOf(agent_->pid())) << agent_->errText();
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto listed = tryList();
        return listed && childrenOf(agent_->pid()).size() == listed->size();
      },
      30s))
      << ::testing::PrintToString(childrenOf(agent_->pid()));
}

}  // namespace
}  // namespace quillvex::cli
