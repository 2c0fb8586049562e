// The running agent under faults, as the built program meets them: limits on
// threads and descriptors (prlimit), floods and hostile peers on the control
// socket, a gateway that stops reading, and two agents started at once. Each
// test checks that the fault refuses one request at most and that the agent
// goes on serving; the figures it prints (threads, memory, seconds) are for
// reading, not asserted beyond the bounds that mark a fault.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "support/testenv.h"

namespace quillvex::cli {
namespace {

using testing::Child;
using testing::Standin;
using testing::TempDir;
using testing::TestHome;

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds carry shadow memory and slow every step: memory bounds
// are checked in the normal build only.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif

// Threads, resident memory and open descriptors of a process, from /proc.
struct ProcUsage {
  long threads = -1;
  long rssKiB = -1;
  long fds = -1;
};

ProcUsage usageOf(pid_t pid) {
  ProcUsage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (!ec) u.fds = n;
  return u;
}

// A figure for the reader of the test log.
void figure(const std::string& what) {
  std::printf("[ figure   ] %s\n", what.c_str());
  std::fflush(stdout);
}

// Switches the effective user and group of the whole test process for the
// life of the object (so that a socket connected meanwhile carries those
// credentials), and back.
class AsUser {
 public:
  explicit AsUser(uid_t uid) {
    EXPECT_EQ(setegid(uid), 0);
    EXPECT_EQ(seteuid(uid), 0);
  }
  ~AsUser() {
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
  }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;
};

// A raw connection to the control socket; -1 when connecting failed.
int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends all of data unless the peer goes away first; false then.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Raises this process's soft limit on open files to `want` (or to the hard
// limit, when that is lower) and gives the limit in force.
rlim_t raiseFileLimit(rlim_t want) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
  getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

class AgentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(files_.file("token"), "fault-token", 0600);
    testing::writeFile(files_.file("key"), "fault-key", 0600);
  }

  // Starts the stand-in service (quiet: output floods print no lines) and
  // registers this home with it.
  void startService() {
    svc_ = std::make_unique<Standin>(std::vector<std::string>{
        "--token-file", files_.file("token"), "--setup-key-file", files_.file("key"), "--quiet"});
    auto reg = quillvex({"register", "--setup-key", "-", "--api", svc_->url(), "--name", "box"},
                        "fault-key\n");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;
  }

  std::vector<std::string> env() {
    std::map<std::string, std::optional<std::string>> extra{{"SHELL", "/bin/sh"}};
    for (const char* p : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"})
      extra.emplace(p, std::nullopt);
    return home_.env(extra);
  }

  // The built program with `args`, as the test's user or, with asNobody, as
  // the user nobody.
  std::vector<std::string> command(std::vector<std::string> args, bool asNobody = false) {
    args.insert(args.begin(), testing::programPath());
    if (asNobody) {
      args.insert(args.begin(),
                  {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    return args;
  }

  testing::ProcessResult quillvex(std::vector<std::string> args, const std::string& input = "",
                                  bool asNobody = false) {
    return testing::runProcess(command(std::move(args), asNobody), env(), input, 60s);
  }

  // Starts "run" under the given prlimit options (none: no prlimit) and waits
  // until it serves the gateway and the socket.
  void startAgent(std::vector<std::string> limits = {}, bool asNobody = false) {
    auto argv = command({"run"}, asNobody);
    if (!limits.empty()) {
      limits.insert(limits.begin(), "/usr/bin/prlimit");
      limits.push_back("--");
      argv.insert(argv.begin(), limits.begin(), limits.end());
    }
    agent_ = std::make_unique<Child>(argv, env());
    ASSERT_TRUE(agent_->waitErr("msg=\"connected to gateway\"", 30s)) << agent_->errText();
    ASSERT_TRUE(svc_->waitType("agent.hello"));
  }

  // Gives the test home, and the private folder that holds it, to nobody.
  void giveHomeToNobody() {
    auto top = std::filesystem::path(home_.runtimeDir()).parent_path();
    ASSERT_EQ(chown(top.c_str(), kNobody, kNobody), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      ASSERT_EQ(lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
  }

  bool agentAlive() { return !agent_->wait(0ms).has_value(); }

  std::size_t errCount(const std::string& needle) {
    std::size_t n = 0;
    for (const auto& l : agent_->errLines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // The ids the stand-in has heard a final answer for ("session.ready",
  // "session.resumed" or "session.closed"), each with that answer's type.
  std::map<std::string, std::string> outcomes() {
    std::map<std::string, std::string> out;
    for (const auto& o : svc_->received()) {
      const auto& type = o.at("type").as_string();
      if (type == "session.ready" || type == "session.resumed" || type == "session.closed")
        out[Standin::sessionOf(o)] = std::string(type);
    }
    return out;
  }

  std::string socketPath() const { return home_.runtimeDir() + "/quillvex-agent.sock"; }

  TestHome home_;
  TempDir files_;
  std::unique_ptr<Standin> svc_;
  std::unique_ptr<Child> agent_;
};

// With 40 processes and threads allowed to its user, 60 idle local
// connections and a burst of 160 sessions from the gateway cost the agent no
// thread of its own beyond one per session; the sessions that cannot start
// are refused one by one, and the agent serves on.
TEST_F(AgentFaults, ThreadAndProcessExhaustionRefusesRequestsAndTheAgentGoesOn) {
  startService();
  giveHomeToNobody();
  startAgent({"--nproc=40"}, /*asNobody=*/true);

  std::vector<int> idle;
  {
    AsUser nobody(kNobody);
    for (int i = 0; i < 60; ++i) idle.push_back(connectTo(socketPath()));
  }
  for (int fd : idle) ASSERT_GE(fd, 0);

  constexpr int kBurst = 160;
  for (int i = 0; i < kBurst; ++i) svc_->send("open f" + std::to_string(i) + " 80 24 /bin/sh");
  ASSERT_TRUE(testing::waitUntil([&] { return outcomes().size() >= kBurst; }, 180s))
      << outcomes().size() << " answers\n"
      << agent_->errText();
  int ready = 0, refused = 0;
  for (const auto& [id, type] : outcomes()) (type == "session.ready" ? ready : refused)++;
  auto usage = usageOf(agent_->pid());
  figure("nproc=40: " + std::to_string(ready) + " sessions started, " + std::to_string(refused) +
         " refused, agent threads " + std::to_string(usage.threads));

  ASSERT_TRUE(agentAlive()) << agent_->errText();
  EXPECT_GT(refused, 0);
  EXPECT_GT(errCount("level=WARN msg=\"start session failed\""), 0u);
  EXPECT_EQ(agent_->errText().find("terminate called"), std::string::npos);
  EXPECT_LE(usage.threads, ready + 16);

  auto list = quillvex({"list"}, "", /*asNobody=*/true);
  EXPECT_EQ(list.exitCode, 0) << list.err;

  // Once the load is gone, sessions start again.
  for (int fd : idle) close(fd);
  for (const auto& [id, type] : outcomes()) {
    if (type == "session.ready") svc_->send("close " + id);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return usageOf(agent_->pid()).threads <= 16; }, 60s));
  svc_->send("open again 80 24 /bin/sh");
  EXPECT_TRUE(svc_->waitType("session.ready", "again", 30s)) << agent_->errText();
  EXPECT_TRUE(agentAlive());
}

// With 64 descriptors, a flood of idle connections makes accept fail; the
// agent says so once and serves again as soon as the flood is gone.
TEST_F(AgentFaults, AcceptFailuresPassWithTheFlood) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checker of that build opens a pipe to check each
  // virtual call; with no descriptor free it aborts the agent itself.
  GTEST_SKIP() << "needs a descriptor for every checked call in this build";
#endif
  startService();
  startAgent({"--nofile=64"});

  std::vector<int> flood;
  for (int i = 0; i < 80; ++i) flood.push_back(connectTo(socketPath()));
  ASSERT_TRUE(agent_->waitErr("level=WARN msg=\"ipc accept error\"", 30s)) << agent_->errText();
  for (int fd : flood) close(fd);

  auto start = std::chrono::steady_clock::now();
  auto list = quillvex({"list"});
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(list.exitCode, 0) << list.err;
  figure("nofile=64: list answered " + std::to_string(took) + " s after the flood ended");
  EXPECT_EQ(errCount("msg=\"ipc accept error\""), 1u) << agent_->errText();

  // A second flood is a second burst: one more line.
  flood.clear();
  for (int i = 0; i < 80; ++i) flood.push_back(connectTo(socketPath()));
  ASSERT_TRUE(testing::waitUntil([&] { return errCount("msg=\"ipc accept error\"") == 2; }, 30s));
  for (int fd : flood) close(fd);
  EXPECT_EQ(quillvex({"list"}).exitCode, 0);
  EXPECT_TRUE(agentAlive());
}

// Requests and attach frames past their caps end their connection; four
// floods at once leave the agent's memory where it was.
TEST_F(AgentFaults, OversizeRequestsAndFramesAreCut) {
  startService();
  startAgent();
  svc_->send("open big 80 24 /bin/sh");
  ASSERT_TRUE(svc_->waitType("session.ready", "big"));
  auto before = usageOf(agent_->pid());

  constexpr std::size_t kFlood = 32u << 20;  // far past both caps
  const std::string letters(1 << 20, 'a');
  auto flood = [&](std::string head, bool attach) {
    int fd = connectTo(socketPath());
    if (fd < 0) return false;
    if (attach) {
      if (!sendAll(fd, "{\"op\":\"attach\",\"id\":\"big\",\"cols\":80,\"rows\":24}\n"))
        return false;
    }
    bool cut = !sendAll(fd, head);
    for (std::size_t sent = 0; !cut && sent < kFlood; sent += letters.size())
      cut = !sendAll(fd, letters);
    cut = cut || testing::readUntilClosed(fd, 30s).has_value();
    close(fd);
    return cut;
  };
  std::vector<std::thread> clients;
  std::atomic<int> cut{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      cut += flood(i % 2 == 0 ? "{\"op\":\"" : R"({"type":"session.data","data":{"data":")",
                   i % 2 == 1);
    });
  }
  // The agent's largest resident size while the floods last.
  std::atomic<bool> flooding{true};
  long peakKiB = before.rssKiB;
  std::thread sampler([&] {
    while (flooding.load()) {
      peakKiB = std::max(peakKiB, usageOf(agent_->pid()).rssKiB);
      std::this_thread::sleep_for(5ms);
    }
  });
  for (auto& t : clients) t.join();
  flooding = false;
  sampler.join();
  auto after = usageOf(agent_->pid());
  figure("4 floods of 32 MiB: agent RSS " + std::to_string(before.rssKiB / 1024) + " MiB before, " +
         std::to_string(peakKiB / 1024) + " MiB at most, " + std::to_string(after.rssKiB / 1024) +
         " MiB after");

  EXPECT_EQ(cut.load(), 4);
  EXPECT_EQ(errCount("level=WARN"), 4u) << agent_->errText();
  if (kMeasureMemory) {
    EXPECT_LT(peakKiB, 64 * 1024);
  }
  EXPECT_EQ(quillvex({"list"}).exitCode, 0);
  EXPECT_TRUE(agentAlive());
}

// Idle connections cost the agent no thread.
TEST_F(AgentFaults, IdleConnectionsCostNoThreads) {
  constexpr int kWanted = 3000;
  rlim_t limit = raiseFileLimit(kWanted + 200);
  if (limit < 1200) GTEST_SKIP() << "open-file limit " << limit << " too low";
  const int count = std::min<int>(kWanted, static_cast<int>(limit) - 200);
  startService();
  startAgent();
  auto before = usageOf(agent_->pid());

  std::vector<int> idle;
  for (int i = 0; i < count; ++i) idle.push_back(connectTo(socketPath()));
  for (int fd : idle) ASSERT_GE(fd, 0);
  // Every connection accepted: the agent holds a descriptor for each.
  ASSERT_TRUE(
      testing::waitUntil([&] { return usageOf(agent_->pid()).fds >= before.fds + count; }, 60s))
      << usageOf(agent_->pid()).fds;
  auto during = usageOf(agent_->pid());
  figure(std::to_string(count) + " idle connections: agent threads " +
         std::to_string(before.threads) + " before, " + std::to_string(during.threads) +
         " with them; RSS " + std::to_string(during.rssKiB / 1024) + " MiB");
  EXPECT_LE(during.threads, before.threads + 2);
  EXPECT_LE(during.threads, 16);

  for (int fd : idle) close(fd);
  EXPECT_EQ(quillvex({"list"}).exitCode, 0);
}

// Reads the local attach stream of one session and counts the output bytes
// it carries, until stopped.
class LocalViewer {
 public:
  LocalViewer(const std::string& socket, const std::string& id) {
    fd_ = connectTo(socket);
    EXPECT_GE(fd_, 0);
    EXPECT_TRUE(
        sendAll(fd_, "{\"op\":\"attach\",\"id\":\"" + id + "\",\"cols\":80,\"rows\":24}\n"));
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[65536];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        // Base64 in "data":"..." carries three bytes per four characters;
        // the count need not be exact, only grow with the output.
        bytes_ += static_cast<std::size_t>(n) * 3 / 4;
      }
    });
  }
  ~LocalViewer() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }
  std::size_t bytes() const { return bytes_.load(); }
  void type(const std::string& text) {
    EXPECT_TRUE(sendAll(fd_, "{\"type\":\"session.data\",\"data\":{\"data\":\"" +
                                 base::base64Encode(text) + "\"}}\n"));
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> bytes_{0};
  std::thread reader_;
};

// A gateway that stops reading holds up nothing local: a new session is
// answered at once, a local viewer keeps receiving output, and the agent
// gives up on the stalled link (by the write deadline when the output stops,
// at once when it does not) and connects again.
TEST_F(AgentFaults, StalledGatewayHoldsUpNothingLocal) {
  startService();
  startAgent();
  svc_->send("open s1 80 24 /bin/sh");
  ASSERT_TRUE(svc_->waitType("session.ready", "s1"));
  LocalViewer viewer(socketPath(), "s1");

  // A burst larger than the socket buffers on the gateway's way, smaller
  // than the agent's send queue: the link is stuck, not yet given up.
  svc_->send("stall on");
  svc_->sync();
  viewer.type("yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 3500000\n");
  ASSERT_TRUE(testing::waitUntil([&] { return viewer.bytes() > 3'500'000; }, 60s))
      << viewer.bytes() << " bytes\n"
      << agent_->errText();
  auto start = std::chrono::steady_clock::now();
  auto created = quillvex({"new"});
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figure("stalled gateway: `new` answered in " + std::to_string(took) + " s");
  EXPECT_EQ(created.exitCode, 1);
  EXPECT_NE(created.err.find("stdin is not a terminal"), std::string::npos) << created.err;
  auto lost = agent_->waitErr("msg=\"connection lost\"", 60s);
  ASSERT_TRUE(lost) << agent_->errText();
  EXPECT_NE(lost->find("write timed out"), std::string::npos) << *lost;

  // Reconnected, the gateway takes the session up again and stalls again,
  // now under output without end: the viewer gets it all the same.
  ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("agent.hello") >= 2; }, 60s));
  svc_->send("open s1 80 24");
  ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("session.resumed") >= 1; }, 30s));
  svc_->send("stall on");
  svc_->sync();
  const std::size_t from = viewer.bytes();
  viewer.type("while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz0123456789; done\n");
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::waitUntil([&] { return viewer.bytes() > from + (64u << 20); }, 120s))
      << viewer.bytes() - from << " bytes\n"
      << agent_->errText();
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figure("stalled gateway: the local viewer took " + std::to_string(took) + " s for 64 MiB");
  ASSERT_TRUE(testing::waitUntil([&] { return errCount("msg=\"connection lost\"") >= 2; }, 60s));
  ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("agent.hello") >= 3; }, 60s));
  svc_->send("close s1");
  EXPECT_TRUE(agentAlive());
}

// Resumes while the gateway does not read cost neither threads nor memory
// without bound.
TEST_F(AgentFaults, ResumesIntoAStalledGatewayAreBounded) {
  startService();
  startAgent();
  const std::vector<std::string> ids{"r1", "r2", "r3"};
  for (const auto& id : ids) {
    svc_->send("open " + id + " 80 24 /bin/sh");
    ASSERT_TRUE(svc_->waitType("session.ready", id));
    // A full scrollback for every resume to replay.
    svc_->send("type " + id + " yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 400000\\n");
    svc_->send("wait-bytes " + id + " 400000");
    ASSERT_TRUE(svc_->proc().waitOut("reached " + id + " ", 60s));
  }
  auto before = usageOf(agent_->pid());
  svc_->send("stall on");
  svc_->sync();
  for (int i = 0; i < 300; ++i) svc_->send("open " + ids[static_cast<std::size_t>(i) % 3]);

  ProcUsage peak = before;
  auto sample = [&] {
    auto u = usageOf(agent_->pid());
    peak.threads = std::max(peak.threads, u.threads);
    peak.rssKiB = std::max(peak.rssKiB, u.rssKiB);
  };
  bool lost = testing::waitUntil(
      [&] {
        sample();
        return errCount("msg=\"connection lost\"") > 0;
      },
      60s);
  figure("300 resumes into a stalled gateway: threads " + std::to_string(before.threads) + " -> " +
         std::to_string(peak.threads) + " at most, RSS " + std::to_string(before.rssKiB / 1024) +
         " -> " + std::to_string(peak.rssKiB / 1024) + " MiB at most");
  EXPECT_TRUE(lost) << agent_->errText();
  EXPECT_LE(peak.threads, static_cast<long>(ids.size()) + 16);
  if (kMeasureMemory) {
    EXPECT_LT(peak.rssKiB, 64 * 1024);
  }

  svc_->send("stall off");
  ASSERT_TRUE(testing::waitUntil([&] { return svc_->count("agent.hello") >= 2; }, 60s));
  auto hellos = svc_->received();
  std::string last;
  for (const auto& o : hellos)
    if (o.at("type") == "agent.hello") last = boost::json::serialize(o);
  for (const auto& id : ids) EXPECT_NE(last.find("\"" + id + "\""), std::string::npos) << last;
}

// Two agents started at the same instant: one serves, the other says that
// one is running, every time.
TEST_F(AgentFaults, TwoAgentsStartedTogetherLeaveOneServing) {
  startService();
  for (int round = 0; round < 20; ++round) {
    Child a(command({"run"}), env());
    Child b(command({"run"}), env());
    std::optional<int> first;
    Child* loser = nullptr;
    Child* winner = nullptr;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          if (auto c = a.wait(0ms)) {
            first = c, loser = &a, winner = &b;
          } else if (auto d = b.wait(0ms)) {
            first = d, loser = &b, winner = &a;
          }
          return first.has_value();
        },
        30s))
        << "round " << round << ": neither agent stopped";
    EXPECT_EQ(*first, 1);
    EXPECT_NE(loser->errText().find("agent already running"), std::string::npos)
        << loser->errText();
    ASSERT_TRUE(winner->waitErr("msg=\"local ipc listening\"", 30s));
    auto list = quillvex({"list"});
    EXPECT_EQ(list.exitCode, 0) << "round " << round << ": " << list.err;
    winner->signal(SIGTERM);
    auto code = winner->wait(30s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
}

// Even with the socket opened to everyone by mistake, another user's
// connection is closed unanswered.
TEST_F(AgentFaults, AnotherUserIsTurnedAwayEvenThroughAnOpenSocket) {
  startService();
  startAgent();
  auto top = std::filesystem::path(home_.runtimeDir()).parent_path();
  ASSERT_EQ(chmod(top.c_str(), 0755), 0);
  ASSERT_EQ(chmod(home_.runtimeDir().c_str(), 0755), 0);
  ASSERT_EQ(chmod(socketPath().c_str(), 0777), 0);

  int fd;
  {
    AsUser nobody(kNobody);
    fd = connectTo(socketPath());
  }
  ASSERT_GE(fd, 0);
  sendAll(fd, "{\"op\":\"list\"}\n");
  auto answer = testing::readUntilClosed(fd, 30s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "");
  close(fd);
  auto warn = agent_->waitErr("level=WARN", 30s);
  ASSERT_TRUE(warn);
  EXPECT_NE(warn->find("65534"), std::string::npos) << *warn;
  EXPECT_EQ(quillvex({"list"}).exitCode, 0);
}

}  // namespace
}  // namespace quillvex::cli
