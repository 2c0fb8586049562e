// The gateway path as a whole process: the built agent (`quillvex run`,
// private folders, linked to a small WebSocket gateway inside this program)
// against a reference peer (a PTY served over a WebSocket by a small server
// of its own, bench/pty_peer.js) and a bare PTY read in this process, in one
// run.
//
// The gateway accepts the agent's link, sends "client.connected" for one
// session, then types into it with "session.data" and counts the decoded
// bytes of the "session.data" the agent sends back. The peer speaks binary
// WebSocket messages both ways; this program reaches it through the same
// WebSocket code. Every session runs /bin/sh, turned to `stty raw -echo` so
// that the bytes on the terminal are exactly the bytes printed.
//
//   throughput  the shell cats a file of Base64 lines and then prints an end
//               marker; the time from the command to the marker, and every
//               byte before the marker checked to be the file's. Rounds go
//               agent, peer, bare in turn, the order turning each round;
//               the ratios are taken round by round.
//   echo        the shell turns to `exec cat`; one letter is sent and the
//               time until it comes back taken. The targets take turns key
//               by key, so that load from elsewhere falls on all alike.
//   CPU         the agent's user and system time over the echo runs, from
//               /proc/PID/stat, divided by the keys echoed.
//
//   gateway_path_bench [--mib N] [--rounds N] [--runs N] [--keys N]
//                      [--peer FILE.js] [--node PATH]
//     --mib     size of the file in MiB                 (default 128)
//     --rounds  throughput rounds                       (default 3)
//     --runs    echo runs                               (default 5)
//     --keys    keys per target in each echo run        (default 2000)
//     --peer    the peer's script; left out when absent
//     --node    the program that runs it                (default: node on PATH)
//
// Every process started here is ended, and the private folder removed, on
// every way out, an interrupt included; each also dies with this process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "process_timing.h"
#include "proto/envelope.h"
#include "whole_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using bench::Clock;
using bench::median;
using bench::stopping;

// One WebSocket, either end, worked synchronously with deadlines: each
// operation runs on the channel's own I/O context until it completes or
// its deadline passes (then the socket is cancelled and the channel fails).
class WsChannel {
 public:
  WsChannel() : ws_(ioc_) {}

  // Listens on a loopback port of the system's choosing; returns it.
  std::uint16_t listen() {
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor_->local_endpoint().port();
  }

  // Waits for one connection on the port of listen() and takes its upgrade.
  bool accept(Clock::time_point deadline) {
    return run(
               [&](auto h) {
                 acceptor_->async_accept(beast::get_lowest_layer(ws_).socket(), std::move(h));
               },
               deadline) &&
           run([&](auto h) { ws_.async_accept(std::move(h)); }, deadline);
  }

  bool connect(std::uint16_t port, Clock::time_point deadline) {
    const tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    return run([&](auto h) { beast::get_lowest_layer(ws_).async_connect(ep, std::move(h)); },
               deadline) &&
           run(
               [&](auto h) {
                 ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", std::move(h));
               },
               deadline);
  }

  // The next whole message, valid until the next read. Nullopt when it
  // failed (error() then says why) or when none came by the deadline: that
  // read stays under way, and the next call goes on waiting for it.
  std::optional<std::string_view> read(Clock::time_point deadline) {
    if (!error_.empty()) return std::nullopt;
    if (!reading_) {
      buf_.clear();
      reading_ = true;
      readDone_ = false;
      ws_.async_read(buf_, [this](beast::error_code e, std::size_t) {
        readDone_ = true;
        readError_ = e;
      });
    }
    ioc_.restart();
    while (!readDone_ && !stopping() && Clock::now() < deadline) ioc_.run_one_until(deadline);
    if (!readDone_) return std::nullopt;
    reading_ = false;
    if (readError_) {
      error_ = readError_.message();
      return std::nullopt;
    }
    return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
  }

  bool write(std::string_view msg, bool binary, Clock::time_point deadline) {
    ws_.binary(binary);
    return run([&](auto h) { ws_.async_write(asio::buffer(msg.data(), msg.size()), std::move(h)); },
               deadline);
  }

  const std::string& error() const { return error_; }

 private:
  // Runs one operation to its end; one that outlasts its deadline fails the
  // channel for good.
  template <class Start>
  bool run(Start start, Clock::time_point deadline) {
    if (!error_.empty()) return false;
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code e, auto&&...) {
      done = true;
      ec = e;
    });
    ioc_.restart();
    while (!done && !stopping() && Clock::now() < deadline) ioc_.run_one_until(deadline);
    if (!done) {
      beast::get_lowest_layer(ws_).socket().cancel();
      ioc_.restart();
      ioc_.run();
      error_ = "timed out";
      return false;
    }
    if (ec) error_ = ec.message();
    return !ec;
  }

  asio::io_context ioc_;
  std::optional<tcp::acceptor> acceptor_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buf_;
  bool reading_ = false, readDone_ = false;  // a read under way; it has ended
  beast::error_code readError_;
  std::string error_;
};

// A terminal session this program types into and reads, whatever carries it.
class Target {
 public:
  explicit Target(std::string name) : name_(std::move(name)) {}
  virtual ~Target() = default;
  const std::string& name() const { return name_; }

  // Sends keystrokes.
  virtual bool type(std::string_view keys) = 0;
  // Appends to `out` the output that arrives next (possibly none, when a
  // message of another kind came); false on failure or at the deadline.
  virtual bool readSome(std::string& out, Clock::time_point deadline) = 0;

  bool failed = false;
  std::vector<double> mbps;                    // throughput per round, MB/s
  std::vector<double> benchShare;              // this program's CPU over those runs / wall
  std::vector<double> runSamples, p50s, p99s;  // echo, microseconds
  std::string note;

 private:
  std::string name_;
};

// The agent, seen from the gateway: keys go as "session.data" envelopes,
// output comes as "session.data" envelopes of the session, decoded.
class AgentTarget final : public Target {
 public:
  AgentTarget() : Target("agent") {}
  WsChannel& channel() { return ws_; }
  void setSession(std::string sid) { sid_ = std::move(sid); }

  bool type(std::string_view keys) override {
    frame_.clear();
    quillvex::proto::appendSessionDataFrame(
        frame_, sid_,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(keys.data()),
                                      keys.size()));
    return ws_.write(frame_, false, Clock::now() + 10s);
  }

  bool readSome(std::string& out, Clock::time_point deadline) override {
    auto msg = ws_.read(deadline);
    if (!msg) return false;
    std::string_view b64;
    if (auto f = quillvex::proto::matchSessionDataFrame(*msg); f && f->size == msg->size()) {
      if (f->sessionID != sid_) return true;
      b64 = f->data;
    } else {
      // Any other message: only a session.data of this session counts.
      boost::json::error_code ec;
      auto v = boost::json::parse(*msg, ec);
      const auto* o = ec ? nullptr : v.if_object();
      const auto* t = o != nullptr ? o->if_contains("type") : nullptr;
      if (t != nullptr && t->is_string() && t->get_string() == "session.closed") {
        note = "the session closed";
        return false;
      }
      if (t == nullptr || !t->is_string() || t->get_string() != "session.data") return true;
      const auto& d = o->at("data").as_object();
      if (d.at("session_id").as_string() != sid_) return true;
      text_ = d.at("data").as_string();
      b64 = text_;
    }
    auto bytes = quillvex::base::base64Decode(b64);
    if (!bytes) {
      note = "bad Base64 from the agent";
      return false;
    }
    out += *bytes;
    return true;
  }

 private:
  WsChannel ws_;
  std::string sid_, frame_, text_;
};

// The peer: binary messages both ways.
class PeerTarget final : public Target {
 public:
  PeerTarget() : Target("peer") {}
  WsChannel& channel() { return ws_; }
  bool type(std::string_view keys) override { return ws_.write(keys, true, Clock::now() + 10s); }
  bool readSome(std::string& out, Clock::time_point deadline) override {
    auto msg = ws_.read(deadline);
    if (!msg) return false;
    out += *msg;
    return true;
  }

 private:
  WsChannel ws_;
};

// A shell on a PTY of this process, its controller side read directly.
class BareTarget final : public Target {
 public:
  explicit BareTarget(const std::vector<std::string>& env) : Target("bare pty") {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int sub = -1;
    if (::openpty(&master_, &sub, nullptr, nullptr, &ws) != 0) {
      failed = true;
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    pid_ = bench::spawn({"/bin/sh"}, env, sub);
    ::close(sub);
  }
  ~BareTarget() override {
    if (master_ >= 0) ::close(master_);
    bench::endProcess(pid_);
  }

  bool type(std::string_view keys) override {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n > 0) {
        keys.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      } else {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
      }
    }
    return true;
  }

  bool readSome(std::string& out, Clock::time_point deadline) override {
    for (;;) {
      const ssize_t n = ::read(master_, chunk_, sizeof chunk_);
      if (n > 0) {
        out.append(chunk_, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || stopping()) return false;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  char chunk_[65536];
};

// Reads until nothing has come for `quiet` (at most 10 s).
void settle(Target& t, std::chrono::milliseconds quiet) {
  std::string sink;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && !stopping()) {
    if (!t.readSome(sink, Clock::now() + quiet)) return;
    sink.clear();
  }
}

struct Timed {
  bool found = false;
  double seconds = 0;
  long long bytesBefore = 0;  // output bytes before the marker
  bool contentOK = true;      // they were the expected bytes, as far as checked
};

// Types `command` and reads until `marker` is in the output. When `expect`
// is given, the bytes before the marker are compared with its contents.
Timed runUntil(Target& t, const std::string& command, const std::string& marker,
               std::chrono::seconds limit, FILE* expect = nullptr) {
  Timed r;
  std::string pending, want;
  long long consumed = 0;
  const auto start = Clock::now();
  if (!t.type(command)) return r;
  const auto deadline = start + limit;
  while (!stopping()) {
    const std::size_t before = pending.size();
    if (!t.readSome(pending, deadline)) return r;
    const std::size_t from = before >= marker.size() ? before - marker.size() + 1 : 0;
    const auto pos = pending.find(marker, from);
    const std::size_t keep = pos != std::string::npos          ? pos
                             : pending.size() >= marker.size() ? pending.size() - marker.size() + 1
                                                               : 0;
    if (expect != nullptr && keep > 0) {
      want.resize(keep);
      if (std::fread(want.data(), 1, keep, expect) != keep ||
          std::memcmp(want.data(), pending.data(), keep) != 0) {
        r.contentOK = false;
        expect = nullptr;
      }
    }
    consumed += static_cast<long long>(keep);
    if (pos != std::string::npos) {
      r.found = true;
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      r.bytesBefore = consumed;
      return r;
    }
    pending.erase(0, keep);
  }
  return r;
}

// Sends one key and waits for it to come back; microseconds, or nullopt.
std::optional<double> echo(Target& t, char key) {
  const auto start = Clock::now();
  if (!t.type(std::string_view(&key, 1))) return std::nullopt;
  std::string got;
  const auto deadline = start + 5s;
  while (got.find(key) == std::string::npos) {
    if (!t.readSome(got, deadline)) return std::nullopt;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Turns the session's terminal raw with no echo; true once it answered.
bool prepare(Target& t) {
  for (int attempt = 0; attempt < 5 && !stopping(); ++attempt) {
    const std::string n = std::to_string(100 + attempt);
    if (runUntil(t, "stty raw -echo; echo qv-ready-$((" + n + "+0))\n", "qv-ready-" + n, 5s)
            .found) {
      settle(t, 300ms);
      return true;
    }
  }
  return false;
}

struct Options {
  long long mib = 128;
  int rounds = 3, runs = 5, keys = 2000;
  std::string peer, node;
};

// A line the peer's server printed: "listening PORT".
std::uint16_t readPeerPort(int fd, Clock::time_point deadline) {
  std::string line;
  while (Clock::now() < deadline && !stopping()) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') {
        if (line.starts_with("listening ")) {
          return static_cast<std::uint16_t>(std::atoi(line.c_str() + 10));
        }
        line.clear();
      } else {
        line += c;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!bench::parseOptions(argc, argv,
                           {{"--mib", &opt.mib},
                            {"--rounds", &opt.rounds},
                            {"--runs", &opt.runs},
                            {"--keys", &opt.keys}},
                           {{"--peer", &opt.peer}, {"--node", &opt.node}})) {
    std::fprintf(stderr,
                 "usage: %s [--mib N] [--rounds N] [--runs N] [--keys N] [--peer FILE.js] "
                 "[--node PATH]\n",
                 argv[0]);
    return 2;
  }
  bench::catchStopSignals();

  bench::TempDir tmp("qvgw");
  if (tmp.path.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string& dir = tmp.path;
  for (const char* sub : {"/home", "/run", "/config", "/config/quillvex"}) {
    ::mkdir((dir + sub).c_str(), 0700);
  }
  const auto env = bench::environment({{"TERM", "xterm-256color"},
                                       {"SHELL", "/bin/sh"},
                                       {"PS1", "$ "},
                                       {"HOME", dir + "/home"},
                                       {"XDG_RUNTIME_DIR", dir + "/run"},
                                       {"XDG_CONFIG_HOME", dir + "/config"}});
  std::printf("load before: %s\n", bench::loadAverage().c_str());

  // The file the sessions print: Base64 lines of 76 characters.
  const std::string data = dir + "/d.txt";
  const long long textBytes = opt.mib * 1024 * 1024;
  std::fprintf(stderr, "making %lld MiB of Base64 text...\n", opt.mib);
  if (bench::runWait(
          {"/bin/sh", "-c",
           "head -c " + std::to_string(textBytes / 4 * 3) + " /dev/urandom | base64 > " + data},
          env, 600s) != 0) {
    std::fprintf(stderr, "could not write %s\n", data.c_str());
    return 1;
  }
  const auto fileBytes = static_cast<long long>(std::filesystem::file_size(data));

  std::vector<std::string> notes;
  std::vector<pid_t> servers;  // ended last
  struct Cleanup {
    std::vector<pid_t>& pids;
    ~Cleanup() {
      for (pid_t p : pids) bench::endProcess(p);
    }
  } cleanup{servers};
  std::vector<std::unique_ptr<Target>> targets;

  // The agent and its gateway.
  auto agent = std::make_unique<AgentTarget>();
  const auto gwPort = agent->channel().listen();
  bench::writeText(dir + "/config/quillvex/agent.yaml",
                   "api_url: http://127.0.0.1:1\n"
                   "gateway_url: ws://127.0.0.1:" +
                       std::to_string(gwPort) +
                       "/ws/agent\n"
                       "agent_token: bench\n"
                       "host_id: bench\n"
                       "device_name: bench\n");
  const pid_t agentPid = bench::spawn({bench::programUnderTest(), "run"}, env);
  servers.push_back(agentPid);
  {
    WsChannel& ch = agent->channel();
    const auto deadline = Clock::now() + 20s;
    bool up = false;
    // The agent's link: accept it, wait for its hello, open a session.
    const std::string sid = "bench-session";
    if (ch.accept(deadline)) {
      while (auto m = ch.read(deadline)) {
        if (m->find("\"agent.hello\"") != std::string_view::npos) break;
      }
      up = ch.write(R"({"type":"client.connected","data":{"session_id":")" + sid +
                        R"(","cols":80,"rows":24,"shell":"/bin/sh"}})",
                    false, deadline);
      while (up) {
        auto m = ch.read(deadline);
        if (!m) up = false;
        if (up && m->find("\"session.ready\"") != std::string_view::npos) break;
      }
    }
    agent->setSession(sid);
    if (up && prepare(*agent)) {
      targets.push_back(std::move(agent));
    } else {
      notes.push_back("agent: no session came up (" + ch.error() + "); left out");
    }
  }

  // The peer.
  pid_t peerPid = -1;
  if (!opt.peer.empty()) {
    std::string node = opt.node.empty() ? bench::which("node") : opt.node;
    int pipeFds[2];
    if (node.empty() || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
      notes.push_back("peer: node not found; left out");
    } else {
      peerPid = bench::spawn({node, opt.peer}, env, -1, pipeFds[1]);
      servers.push_back(peerPid);
      ::close(pipeFds[1]);
      ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
      const auto deadline = Clock::now() + 20s;
      const std::uint16_t port = readPeerPort(pipeFds[0], deadline);
      ::close(pipeFds[0]);
      auto peer = std::make_unique<PeerTarget>();
      if (port != 0 && peer->channel().connect(port, deadline) && prepare(*peer)) {
        targets.push_back(std::move(peer));
      } else {
        notes.push_back("peer: did not come up; left out");
      }
    }
  } else {
    notes.push_back("peer: no --peer script given; left out");
  }

  {
    auto bare = std::make_unique<BareTarget>(env);
    if (!bare->failed && prepare(*bare)) {
      targets.push_back(std::move(bare));
    } else {
      notes.push_back("bare pty: did not come up; left out");
    }
  }
  if (targets.empty()) {
    for (const auto& n : notes) std::fprintf(stderr, "note: %s\n", n.c_str());
    return 1;
  }
  auto find = [&](const std::string& name) -> Target* {
    for (auto& t : targets) {
      if (t->name() == name) return t.get();
    }
    return nullptr;
  };

  // Throughput.
  const auto limit = std::chrono::seconds(60 + opt.mib * 2);
  int serial = 1000;
  auto runCat = [&](Target& t, bool counted) {
    const std::string n = std::to_string(++serial);
    FILE* expect = std::fopen(data.c_str(), "rb");
    const double cpu0 = bench::selfCPU();
    const Timed r = runUntil(t, "cat " + data + "; echo qv-end-$((" + n + "+0))\n", "qv-end-" + n,
                             limit, expect);
    if (expect != nullptr) std::fclose(expect);
    settle(t, 200ms);
    if (!r.found) {
      t.failed = true;
      t.note = "a throughput run did not finish" + (t.note.empty() ? "" : " (" + t.note + ")");
      return;
    }
    if (r.bytesBefore != fileBytes || !r.contentOK) {
      t.failed = true;
      t.note = "delivered " + std::to_string(r.bytesBefore) + " of " + std::to_string(fileBytes) +
               " bytes" + (r.contentOK ? "" : ", not the file's bytes");
      return;
    }
    if (counted) {
      t.mbps.push_back(static_cast<double>(fileBytes) / 1e6 / r.seconds);
      t.benchShare.push_back((bench::selfCPU() - cpu0) / r.seconds);
    }
  };
  std::fprintf(stderr, "throughput: %d rounds of %lld MiB...\n", opt.rounds, opt.mib);
  for (auto& t : targets) runCat(*t, false);  // warms the file cache and each path
  for (int round = 0; round < opt.rounds && !stopping(); ++round) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      Target& t = *targets[(k + static_cast<std::size_t>(round)) % targets.size()];
      if (!t.failed) runCat(t, true);
    }
  }

  // Echo, with the agent's CPU over the runs.
  for (auto& t : targets) {
    if (t->failed || stopping()) continue;
    if (!runUntil(*t, "echo qv-cat-$((7+0)); exec cat\n", "qv-cat-7", 15s).found) {
      t->failed = true;
      t->note = "cat did not start";
      continue;
    }
    settle(*t, 200ms);
  }
  constexpr std::string_view kKeys = "jkowyz";
  for (int i = 0; i < 50 && !stopping(); ++i) {
    for (auto& t : targets) {
      if (!t->failed) (void)echo(*t, kKeys[static_cast<std::size_t>(i) % kKeys.size()]);
    }
  }
  std::fprintf(stderr, "echo: %d runs of %d keys...\n", opt.runs, opt.keys);
  Target* agentT = find("agent");
  Target* peerT = find("peer");
  double agentCPU = 0, peerCPU = 0;
  long long agentKeys = 0, peerKeys = 0;
  for (int run = 0; run < opt.runs && !stopping(); ++run) {
    for (auto& t : targets) t->runSamples.clear();
    const double cpu0 = bench::cpuSeconds(agentPid);
    const double peer0 = peerPid > 0 ? bench::cpuSeconds(peerPid) : -1;
    for (int i = 0; i < opt.keys && !stopping(); ++i) {
      const char key = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
      for (std::size_t k = 0; k < targets.size(); ++k) {
        Target& t = *targets[(k + static_cast<std::size_t>(i)) % targets.size()];
        if (t.failed) continue;
        if (auto us = echo(t, key)) {
          t.runSamples.push_back(*us);
        } else {
          t.failed = true;
          t.note = "a key did not come back";
        }
      }
    }
    const double cpu1 = bench::cpuSeconds(agentPid);
    const double peer1 = peerPid > 0 ? bench::cpuSeconds(peerPid) : -1;
    if (peerT != nullptr && !peerT->failed && peer0 >= 0 && peer1 >= 0) {
      peerCPU += peer1 - peer0;
      peerKeys += static_cast<long long>(peerT->runSamples.size());
    }
    if (agentT != nullptr && !agentT->failed && cpu0 >= 0 && cpu1 >= 0) {
      agentCPU += cpu1 - cpu0;
      agentKeys += static_cast<long long>(agentT->runSamples.size());
    }
    for (auto& t : targets) {
      if (t->runSamples.empty() || t->failed) continue;
      t->p50s.push_back(bench::percentile(t->runSamples, 0.5));
      t->p99s.push_back(bench::percentile(t->runSamples, 0.99));
    }
  }
  if (stopping()) {
    std::fprintf(stderr, "interrupted\n");
    return 130;
  }

  // The table.
  std::printf(
      "\nthroughput: cat of %lld MiB (%lld bytes) of Base64 lines, %d rounds, every byte\n"
      "checked; echo: %d runs of %d keys, targets in turn key by key; p50 and p99 are\n"
      "medians over the runs. reader %%: this program's CPU time over a throughput run\n"
      "as a share of its wall time (near 100: the reading side may be what limits it).\n\n",
      opt.mib, fileBytes, opt.rounds, opt.runs, opt.keys);
  std::printf("%-9s | %10s | %9s | %11s | %11s | %s\n", "target", "tput MB/s", "reader %",
              "echo p50 us", "echo p99 us", "note");
  std::printf("----------+------------+-----------+-------------+-------------+-----\n");
  auto cell = [](const std::vector<double>& v) {
    char b[32];
    if (v.empty()) return std::string("-");
    std::snprintf(b, sizeof b, "%.1f", median(v));
    return std::string(b);
  };
  for (auto& t : targets) {
    std::vector<double> share;
    for (double x : t->benchShare) share.push_back(100 * x);
    std::printf("%-9s | %10s | %9s | %11s | %11s | %s\n", t->name().c_str(), cell(t->mbps).c_str(),
                cell(share).c_str(), cell(t->p50s).c_str(), cell(t->p99s).c_str(), t->note.c_str());
  }
  for (const auto& n : notes) std::printf("note: %s\n", n.c_str());

  Target* peer = find("peer");
  Target* bare = find("bare pty");
  // Ratios round by round (the rounds are paired), then their median.
  auto ratio = [&](Target* a, Target* b, std::vector<double> Target::*field) {
    if (a == nullptr || b == nullptr) return -1.0;
    const auto& x = a->*field;
    const auto& y = b->*field;
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
      if (y[i] > 0) r.push_back(x[i] / y[i]);
    }
    return r.empty() ? -1.0 : median(r);
  };
  auto show = [](double v) {
    char b[32];
    if (v < 0) return std::string("n/a");
    std::snprintf(b, sizeof b, "%.2f", v);
    return std::string(b);
  };
  auto verdict = [](double v, bool holds) {
    return v < 0 ? "n/a" : holds ? "holds" : "does not hold";
  };
  const double p50 = ratio(agentT, peer, &Target::p50s);
  const double p99 = ratio(agentT, peer, &Target::p99s);
  const double tputPeer = ratio(agentT, peer, &Target::mbps);
  const double tputBare = ratio(agentT, bare, &Target::mbps);
  const double cpuPerKey = agentKeys > 0 ? agentCPU / static_cast<double>(agentKeys) * 1e6 : -1;
  const double peerPerKey = peerKeys > 0 ? peerCPU / static_cast<double>(peerKeys) * 1e6 : -1;
  std::printf("\nratios (median of the paired runs) and targets:\n");
  std::printf("  echo p50 agent/peer     %6s   target < 1.00   %s\n", show(p50).c_str(),
              verdict(p50, p50 < 1));
  std::printf("  echo p99 agent/peer     %6s   target < 1.00   %s\n", show(p99).c_str(),
              verdict(p99, p99 < 1));
  std::printf("  agent CPU per key (us)  %6s   target <= 25    %s   (%.2f s over %lld keys)\n",
              show(cpuPerKey).c_str(), verdict(cpuPerKey, cpuPerKey <= 25), agentCPU, agentKeys);
  std::printf("  peer CPU per key (us)   %6s   (the same path served by the peer's server)\n",
              show(peerPerKey).c_str());
  std::printf("  throughput agent/peer   %6s   target >= 1.30  %s\n", show(tputPeer).c_str(),
              verdict(tputPeer, tputPeer >= 1.3));
  std::printf("  throughput agent/bare   %6s   target >= 0.90  %s\n", show(tputBare).c_str(),
              verdict(tputBare, tputBare >= 0.9));
  std::printf("load after: %s\n", bench::loadAverage().c_str());
  return 0;
}
