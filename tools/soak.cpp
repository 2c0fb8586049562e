// quillvex-soak: runs the built program as an agent against the stand-in
// service for a given time while faults are provoked, and fails loudly when
// the agent loses, repeats or changes a session's output, forgets a session,
// keeps descriptors, threads or memory it should have given back, or logs a
// warning or an error that the run did not provoke.
//
//   quillvex-soak --program P --standin S --printer R [--minutes M]
//                 [--sessions N] [--rate BYTES] [--work DIR]
//
// The run, in a private HOME, configuration folder and runtime folder:
//   - the stand-in service (recording every message with its link) and the
//     agent (`P run`) start; N sessions (10) are opened from the gateway, each
//     running the printer R, which prints a counter line after line (RATE
//     bytes a second each) for as long as it lives; a local viewer
//     (`P attach`, on a PTY) watches the first two;
//   - then cycles until the time is up: a fault cuts the link (a drop; every
//     third cycle the stand-in also refuses connections, or answers the
//     WebSocket upgrade with 503, long enough for the agent's first retry to
//     fail); the agent reconnects and its hello must list every live session;
//     every session is resumed; a session is made locally (`P new`, detached
//     at once) and the one made in the cycle before killed (`P kill`); then
//     the agent's descriptors and threads must come back to what they were
//     after the first cycle, and its resident memory is sampled;
//   - once, half-way, the agent is killed with SIGKILL: every session's
//     printer must end with it, and a new agent starts over with fresh
//     sessions, viewers and baselines.
// Checked throughout:
//   - each session's output, as the gateway gets it on each link and as each
//     viewer shows it (escape sequences and the status bar taken out), is an
//     unbroken run of the printer's lines: no gap, no repeat, no changed byte;
//   - a resume's replay is one message holding the last 256 KiB the session
//     printed (all of it when it printed less), at least up to the last byte
//     the gateway had got before, and the live output goes on from its end;
//   - a WARN or ERROR line of the agent's log is allowed only while a fault
//     the run provoked is in force, and only as the fault explains it: a
//     drop's "connection lost", a refused retry's "reconnect failed", and a
//     killed session's "pty read error" with an input/output error (how the
//     end of a shell shows on the terminal's controller side);
//   - the descriptors and threads of the agent come back to the floor they
//     had after its first cycle (the timer's idle worker threads, which stay
//     for ten seconds after their last job, given time to leave);
//   - the resident memory of each agent grows by less than 2 MiB after its
//     warm-up (one minute, or a quarter of the run when shorter): of the
//     samples taken at the end of each cycle, the lowest of the later half
//     against the lowest of the earlier half (judged from four samples on,
//     so not in a two-minute run, whose agents live a minute each).
// On success it prints the figures and exits 0; otherwise it prints
// "soak: FAIL: <what>" and exits 1.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The scrollback a session keeps, which a resume replays.
constexpr std::uint64_t kScrollback = 256 * 1024;
// A printer line as the terminal passes it on: ten digits, CR, LF.
constexpr std::uint64_t kLine = 12;
// How long the stand-in refuses, or answers 503, in a failing cycle: past
// the agent's first retry (5 s after the loss), short of its second.
constexpr auto kFaultHold = 7s;
constexpr int kViewerCols = 80, kViewerRows = 24;

struct Options {
  std::string program, standin, printer, work;
  double minutes = 30;
  int sessions = 10;
  int viewers = 2;
  std::uint64_t rate = 48000;
};

void killChildren();

// Ends the run: every child this run started is killed first.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stdout, "soak: FAIL: %s\n", what.c_str());
  std::fflush(stdout);
  killChildren();
  std::_Exit(1);
}

void say(const std::string& line) {
  std::fprintf(stdout, "soak: %s\n", line.c_str());
  std::fflush(stdout);
}

// --- children -------------------------------------------------------------

// The children this run started, killed when it ends however it ends.
std::mutex gChildrenMu;
std::set<pid_t> gChildren;

void forgetChild(pid_t pid) {
  std::lock_guard lock(gChildrenMu);
  gChildren.erase(pid);
}

void killChildren() {
  std::lock_guard lock(gChildrenMu);
  for (pid_t pid : gChildren) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input (pipe), or the PTY controller
  int out = -1;  // its standard output (pipe), or the PTY controller
  int err = -1;  // its standard error (pipe)
};

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts argv with pipes for its three standard streams, in a process group
// of its own.
Child spawnPiped(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    fail(std::string("pipe: ") + std::strerror(errno));
  }
  auto av = cStrings(argv), ev = cStrings(env);
  const pid_t pid = ::fork();
  if (pid < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::setpgid(0, 0);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::lock_guard lock(gChildrenMu);
  gChildren.insert(pid);
  return Child{pid, in[1], out[0], err[0]};
}

// Starts argv on a new PTY of the given size, as a terminal user would.
Child spawnOnPty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  winsize ws{};
  ws.ws_col = kViewerCols;
  ws.ws_row = kViewerRows;
  int controller = -1;
  auto av = cStrings(argv), ev = cStrings(env);
  const pid_t pid = ::forkpty(&controller, nullptr, nullptr, &ws);
  if (pid < 0) fail(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::fcntl(controller, F_SETFD, FD_CLOEXEC);
  std::lock_guard lock(gChildrenMu);
  gChildren.insert(pid);
  return Child{pid, controller, controller, -1};
}

// The exit status of pid (or minus the signal), or nullopt after `limit`.
std::optional<int> waitExit(pid_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      forgetChild(pid);
      return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs argv to its end with its output captured; the exit status and the
// output. A run past `limit` fails the soak.
std::pair<int, std::string> runCaptured(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env,
                                        Clock::duration limit = 20s) {
  Child c = spawnPiped(argv, env);
  ::close(c.in);
  std::string text;
  const auto deadline = Clock::now() + limit;
  for (int open = 2; open > 0;) {
    pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    if (Clock::now() > deadline) fail("`" + argv[1] + "` did not finish");
    if (::poll(fds, 2, 200) < 0 && errno != EINTR) fail("poll");
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p.fd);
        (p.fd == c.out ? c.out : c.err) = -1;
        --open;
      }
    }
    if (c.out < 0 && c.err < 0) break;
  }
  auto status = waitExit(c.pid, limit);
  if (!status) fail("`" + argv[1] + "` did not exit");
  return {*status, text};
}

// Calls onLine for each line read from fd until it ends, on a thread of its
// own.
std::thread lineReader(int fd, std::function<void(const std::string&)> onLine) {
  return std::thread([fd, onLine = std::move(onLine)] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        onLine(buf.substr(start, nl - start));
      }
      buf.erase(0, start);
    }
    if (!buf.empty()) onLine(buf);
    ::close(fd);
  });
}

// --- what the agent holds -------------------------------------------------

struct Usage {
  int fds = 0;
  int threads = 0;
  long rssKiB = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) u.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) u.rssKiB = std::atol(line.c_str() + 6);
  }
  return u;
}

std::string describe(const Usage& u) {
  return "fds=" + std::to_string(u.fds) + " threads=" + std::to_string(u.threads) +
         " rss=" + std::to_string(u.rssKiB) + "KiB";
}

// The processes running `exe` (the printers of live sessions).
int countRunning(const std::string& exe) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    const auto target = std::filesystem::read_symlink(it->path() / "exe", rec);
    if (!rec && target == exe) ++n;
  }
  return n;
}

// --- the printer's output -------------------------------------------------

// The byte at offset `off` of every printer's output.
char expectedAt(std::uint64_t off) {
  const unsigned col = static_cast<unsigned>(off % kLine);
  if (col == 10) return '\r';
  if (col == 11) return '\n';
  std::uint64_t v = off / kLine;
  for (unsigned i = 9; i > col; --i) v /= 10;
  return static_cast<char>('0' + v % 10);
}

// A run of one printer's output whose place is found from its first complete
// line (or given), then checked byte by byte.
class CounterRun {
 public:
  // The run must start at `off`.
  void startAt(std::uint64_t off) { begin_ = end_ = off; }

  // Adds bytes; an error text at the first byte out of place.
  std::optional<std::string> add(std::string_view bytes) {
    if (!begin_) {
      pending_.append(bytes);
      auto found = place();
      if (!found) return std::nullopt;  // not enough to tell yet
      if (!*found) return "output that is no run of counter lines: " + sample(pending_);
      begin_ = end_ = **found;
      std::string held = std::move(pending_);
      pending_.clear();
      return check(held);
    }
    return check(bytes);
  }

  // For a run that is complete as it is (a replay): placed at offset 0 if it
  // has no complete line to tell its place by.
  std::optional<std::string> finish() {
    if (begin_) return std::nullopt;
    begin_ = end_ = 0;
    std::string held = std::move(pending_);
    pending_.clear();
    return check(held);
  }

  bool placed() const { return begin_.has_value(); }
  std::uint64_t begin() const { return begin_.value_or(0); }
  std::uint64_t end() const { return end_; }
  std::uint64_t checked() const { return end_ - begin_.value_or(0); }

 private:
  // The offset of pending_'s first byte: nullopt when more bytes are needed,
  // an empty optional inside when they cannot be any printer's.
  std::optional<std::optional<std::uint64_t>> place() const {
    const std::size_t nl = pending_.find('\n');
    if (nl == std::string::npos) {
      if (pending_.size() >= kLine) return std::optional<std::uint64_t>();
      return std::nullopt;
    }
    if (nl >= kLine) return std::optional<std::uint64_t>();
    if (pending_.size() < nl + 11) return std::nullopt;
    std::uint64_t line = 0;
    for (std::size_t i = nl + 1; i < nl + 11; ++i) {
      if (pending_[i] < '0' || pending_[i] > '9') return std::optional<std::uint64_t>();
      line = line * 10 + static_cast<std::uint64_t>(pending_[i] - '0');
    }
    if (line * kLine < nl + 1) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(line * kLine - (nl + 1));
  }

  std::optional<std::string> check(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] != expectedAt(end_ + i)) {
        return "byte " + std::to_string(end_ + i) + " is " + sample(bytes.substr(i, 24)) +
               ", the counter says " + sample(expectedRun(end_ + i, 24));
      }
    }
    end_ += bytes.size();
    return std::nullopt;
  }

  static std::string expectedRun(std::uint64_t off, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += expectedAt(off + i);
    return s;
  }

  static std::string sample(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes.substr(0, 40)) {
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
      }
    }
    return out + "\"";
  }

  std::optional<std::uint64_t> begin_;
  std::uint64_t end_ = 0;
  std::string pending_;
};

// What an attached terminal is sent, with the session's own bytes kept: drops
// escape sequences (ESC [ ... final byte, ESC and one byte) and whatever the
// status bar draws between ESC 7 and ESC 8. A printer writes neither. The
// state carries across chunks.
class ScreenText {
 public:
  std::string take(std::string_view chunk) {
    std::string out;
    for (char c : chunk) {
      const auto u = static_cast<unsigned char>(c);
      switch (state_) {
        case State::Ground:
          if (c == '\x1b') {
            state_ = State::Esc;
          } else {
            out += c;
          }
          break;
        case State::Esc:
          state_ = c == '7' ? State::Saved : c == '[' ? State::Csi : State::Ground;
          break;
        case State::Csi:
          if (u >= 0x40 && u <= 0x7e) state_ = State::Ground;
          break;
        case State::Saved:
          if (c == '\x1b') state_ = State::SavedEsc;
          break;
        case State::SavedEsc:
          state_ = c == '8' ? State::Ground : c == '[' ? State::SavedCsi : State::Saved;
          break;
        case State::SavedCsi:
          if (u >= 0x40 && u <= 0x7e) state_ = State::Saved;
          break;
      }
    }
    return out;
  }

 private:
  enum class State { Ground, Esc, Csi, Saved, SavedEsc, SavedCsi } state_ = State::Ground;
};

// --- the run ----------------------------------------------------------------

// One session's output on one link: opened (new or resumed), then the replay
// (before "session.resumed"), then live output.
struct Segment {
  bool resume = false;    // opened as a resume
  bool answered = false;  // "session.ready" or "session.resumed" seen
  bool replayed = false;  // the replay message seen
  CounterRun run;
};

struct SessionState {
  bool local = false;            // made with `new`
  std::uint64_t gatewayEnd = 0;  // the end of what the gateway got, over every link
  bool gatewayGot = false;       // the gateway got some of its output
};

struct LinkState {
  bool open = false, closed = false;
  std::optional<std::vector<std::string>> hello;  // the session ids it listed
  std::map<std::string, Segment> segments;
};

struct Totals {
  int cycles = 0;
  int resumes = 0;
  int restarts = 0;
  std::uint64_t gatewayBytes = 0;
  std::uint64_t viewerBytes = 0;
  std::uint64_t replays = 0;
  int localNew = 0, localKill = 0;
};

class Soak {
 public:
  explicit Soak(Options opt) : opt_(std::move(opt)) {}
  int run();

 private:
  // Setup and children.
  void makeFolders();
  void startStandin();
  void startAgent();
  void command(const std::string& line);
  std::vector<std::string> env() const;

  // What the stand-in reports (its reader thread).
  void onStandinLine(const std::string& line);
  void onMessage(std::uint64_t link, const std::string& text);
  void onData(std::uint64_t link, LinkState& l, const std::string& id, std::string_view b64);
  // What the agent logs (its reader thread).
  void onAgentLog(const std::string& line);

  // Waits until pred (called under mu_) holds; fails with `what` after limit.
  void waitFor(const std::function<bool()>& pred, Clock::duration limit, const std::string& what);

  // The steps of a run.
  std::uint64_t waitLink();
  void checkHello(std::uint64_t link);
  void openSession(std::uint64_t link, const std::string& id, bool resume);
  void openSessions(std::uint64_t link, int generation);
  void resumeAll(std::uint64_t link);
  void startViewers();
  void stopViewers(bool agentGone);
  void churn(std::uint64_t link);
  void cycle(std::uint64_t& link, int n);
  void restartAgent(std::uint64_t& link, int generation);
  void checkUsage(bool setBaseline);
  void sampleMemory();
  void finishAgentWindow();

  const Options opt_;
  std::string printerExe_;  // the printer's canonical path, as /proc shows it
  std::string home_, config_, runtime_, tokenFile_;
  Child standin_, agent_;
  std::vector<std::thread> readers_;
  Clock::time_point agentStart_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, LinkState> links_;      // guarded by mu_
  std::uint64_t lastLink_ = 0;                    // guarded by mu_
  std::map<std::string, SessionState> sessions_;  // guarded by mu_: the live ones
  std::vector<std::string> created_;              // guarded by mu_: from session.created
  std::set<std::string> closed_;                  // guarded by mu_: from session.closed
  std::set<std::string> killing_;                 // guarded by mu_: killed by this run
  bool endingAll_ = false;                        // guarded by mu_: the agent stops
  // A WARN or ERROR line the run provokes: its message, a text the line
  // holds, and until when it may come (open while the cause lasts, then a
  // few seconds for the line to arrive).
  struct Allowance {
    std::string msg, needle;
    Clock::time_point until;
  };
  std::vector<Allowance> allowed_;  // guarded by mu_
  void allow(const std::string& msg, const std::string& needle = {});
  // The cause has passed: its lines may still arrive for a few seconds.
  void closeAllowances();
  std::vector<std::string> complaints_;  // guarded by mu_
  Totals totals_;                        // guarded by mu_
  std::optional<std::string> failure_;   // guarded by mu_

  // Viewers: one attach client each, on a PTY.
  struct Viewer {
    std::string id;
    Child child;
    std::thread reader;
    std::atomic<bool> stopping{false};
    ScreenText screen;
    CounterRun run;
  };
  std::vector<std::unique_ptr<Viewer>> viewers_;
  std::deque<std::string> localIDs_;  // main thread: local sessions, oldest first

  // Usage of the current agent.
  std::optional<Usage> baseline_;
  Usage firstUsage_;
  std::vector<long> warmSamples_;  // resident KiB at the end of each cycle after the warm-up
  std::vector<std::string> memoryReport_;
};

std::vector<std::string> Soak::env() const {
  std::vector<std::string> e = {"HOME=" + home_,
                                "XDG_CONFIG_HOME=" + config_,
                                "XDG_RUNTIME_DIR=" + runtime_,
                                "PATH=/usr/local/bin:/usr/bin:/bin",
                                "SHELL=/bin/sh",
                                "TERM=xterm-256color",
                                "LANG=C.UTF-8",
                                "QUILLVEX_SOAK_RATE=" + std::to_string(opt_.rate)};
  return e;
}

void Soak::makeFolders() {
  std::string base = opt_.work;
  if (base.empty()) {
    char tmpl[] = "/tmp/quillvex-soak-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
    base = tmpl;
  }
  home_ = base + "/home";
  config_ = base + "/config";
  runtime_ = base + "/run";
  for (const auto& d : {home_, config_, runtime_, config_ + "/quillvex"}) {
    std::filesystem::create_directories(d);
    ::chmod(d.c_str(), 0700);
  }
  // The token reaches the stand-in by a file, never by its arguments.
  std::random_device random;
  std::string token;
  for (int i = 0; i < 32; ++i) token += "0123456789abcdef"[random() % 16];
  tokenFile_ = base + "/token";
  std::ofstream(tokenFile_) << token << "\n";
  ::chmod(tokenFile_.c_str(), 0600);
}

void Soak::command(const std::string& line) {
  const std::string s = line + "\n";
  if (::write(standin_.in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
    fail("the stand-in does not take commands");
  }
}

void Soak::startStandin() {
  standin_ = spawnPiped({opt_.standin, "--token-file", tokenFile_, "--quiet"}, env());
  std::promise<std::string> url;
  auto urlFuture = url.get_future();
  bool first = true;
  readers_.push_back(lineReader(standin_.out, [this, first, &url](const std::string& line) mutable {
    if (first && line.starts_with("listening ")) {
      first = false;
      url.set_value(line.substr(10));
      return;
    }
    onStandinLine(line);
  }));
  readers_.push_back(
      lineReader(standin_.err, [](const std::string& line) { say("stand-in: " + line); }));
  if (urlFuture.wait_for(20s) != std::future_status::ready) fail("the stand-in did not start");
  const std::string base = urlFuture.get();
  std::string token;
  std::ifstream(tokenFile_) >> token;
  std::ofstream cfg(config_ + "/quillvex/agent.yaml");
  cfg << "api_url: " << base << "\ngateway_url: " << base << "\nagent_token: " << token
      << "\nhost_id: soak-host\ndevice_name: soak\n";
  cfg.close();
  ::chmod((config_ + "/quillvex/agent.yaml").c_str(), 0600);
  command("record on");
}

void Soak::startAgent() {
  agent_ = spawnPiped({opt_.program, "run"}, env());
  ::close(agent_.in);
  agentStart_ = Clock::now();
  readers_.push_back(
      lineReader(agent_.out, [](const std::string& line) { say("agent stdout: " + line); }));
  readers_.push_back(lineReader(agent_.err, [this](const std::string& line) { onAgentLog(line); }));
}

void Soak::onStandinLine(const std::string& line) {
  std::lock_guard lock(mu_);
  if (line.starts_with("from ")) {
    const std::size_t sp = line.find(' ', 5);
    if (sp == std::string::npos) return;
    onMessage(std::stoull(line.substr(5, sp - 5)), line.substr(sp + 1));
  } else if (line.starts_with("link ")) {
    std::istringstream in(line.substr(5));
    std::uint64_t n = 0;
    std::string what;
    in >> n >> what;
    if (what == "open") {
      links_[n].open = true;
      lastLink_ = std::max(lastLink_, n);
    } else if (what == "closed") {
      links_[n].closed = true;
    }
  } else if (line.starts_with("error ")) {
    if (line != "error no agent connected") complaints_.push_back("stand-in: " + line);
  }
  cv_.notify_all();
}

void Soak::onMessage(std::uint64_t link, const std::string& text) {
  LinkState& l = links_[link];
  json::error_code ec;
  const json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  const json::value* type = o != nullptr ? o->if_contains("type") : nullptr;
  if (type == nullptr || !type->is_string()) {
    failure_ = "the agent sent no envelope: " + text.substr(0, 200);
    return;
  }
  const std::string t(type->get_string());
  const json::value* dv = o->if_contains("data");
  const json::object* data = dv != nullptr ? dv->if_object() : nullptr;
  auto field = [data](const char* key) -> std::string {
    const json::value* f = data != nullptr ? data->if_contains(key) : nullptr;
    return f != nullptr && f->is_string() ? std::string(f->get_string()) : std::string();
  };
  if (t == "agent.hello") {
    std::vector<std::string> ids;
    if (const json::value* list = data != nullptr ? data->if_contains("sessions") : nullptr) {
      for (const auto& s : list->as_array()) ids.emplace_back(s.as_object().at("id").as_string());
    }
    l.hello = std::move(ids);
  } else if (t == "session.data") {
    onData(link, l, field("session_id"), field("data"));
  } else if (t == "session.ready" || t == "session.resumed") {
    const std::string id = field("session_id");
    auto seg = l.segments.find(id);
    if (seg == l.segments.end()) {
      failure_ = t + " for " + id + ", which was not opened on link " + std::to_string(link);
    } else if (seg->second.resume != (t == "session.resumed")) {
      failure_ = t + " for " + id + " on link " + std::to_string(link) + ", which was opened as " +
                 (seg->second.resume ? "a resume" : "new");
    } else {
      seg->second.answered = true;
      if (t == "session.resumed") ++totals_.resumes;
    }
  } else if (t == "session.created") {
    const json::value* snap = data != nullptr ? data->if_contains("snapshot") : nullptr;
    if (snap != nullptr && snap->is_object()) {
      if (const json::value* id = snap->as_object().if_contains("id"); id && id->is_string()) {
        created_.emplace_back(id->get_string());
      }
    }
  } else if (t == "session.closed") {
    const std::string id = field("session_id");
    closed_.insert(id);
    // Only the sessions this run kills may end.
    if (!endingAll_ && !killing_.contains(id)) failure_ = "session " + id + " ended unasked";
  }
}

void Soak::onData(std::uint64_t link, LinkState& l, const std::string& id, std::string_view b64) {
  auto seg = l.segments.find(id);
  if (seg == l.segments.end()) {
    failure_ = "output of " + id + " on link " + std::to_string(link) + " before it was opened";
    return;
  }
  auto bytes = quillvex::base::base64Decode(b64);
  if (!bytes) {
    failure_ = "output of " + id + " that is not Base64";
    return;
  }
  Segment& s = seg->second;
  SessionState& session = sessions_[id];
  const std::string where = id + " on link " + std::to_string(link);
  if (!s.answered) {
    // Before the answer only a resume's replay may come, and only once.
    if (!s.resume || s.replayed) {
      failure_ =
          "output of " + where + " before " + (s.resume ? "session.resumed" : "session.ready");
      return;
    }
    s.replayed = true;
    ++totals_.replays;
    if (auto bad = s.run.add(*bytes); bad) {
      failure_ = "replay of " + where + ": " + *bad;
      return;
    }
    if (auto bad = s.run.finish(); bad) {
      failure_ = "replay of " + where + ": " + *bad;
      return;
    }
    const std::uint64_t a = s.run.begin(), len = s.run.checked();
    if (len > kScrollback || (a > 0 && len != kScrollback)) {
      failure_ = "replay of " + where + " holds " + std::to_string(len) + " bytes from offset " +
                 std::to_string(a) + ": not the last 256 KiB the session printed";
      return;
    }
    if (session.gatewayGot && s.run.end() < session.gatewayEnd) {
      failure_ = "replay of " + where + " ends at " + std::to_string(s.run.end()) +
                 ", before what the gateway had already got (" +
                 std::to_string(session.gatewayEnd) + ")";
      return;
    }
  } else {
    if (s.resume && !s.replayed && session.gatewayGot) {
      failure_ = "no replay for " + where + ", whose output the gateway had got before";
      return;
    }
    if (s.resume && !s.replayed && !s.run.placed()) s.run.startAt(0);
    if (auto bad = s.run.add(*bytes); bad) {
      failure_ = "output of " + where + ": " + *bad;
      return;
    }
  }
  totals_.gatewayBytes += bytes->size();
  if (s.run.placed()) {
    session.gatewayEnd = std::max(session.gatewayEnd, s.run.end());
    session.gatewayGot = true;
  }
}

void Soak::onAgentLog(const std::string& line) {
  const std::size_t lv = line.find(" level=");
  if (lv == std::string::npos) {
    std::lock_guard lock(mu_);
    complaints_.push_back("agent wrote a line that is no log record: " + line);
    return;
  }
  const std::string level = line.substr(lv + 7, line.find(' ', lv + 7) - (lv + 7));
  if (level != "WARN" && level != "ERROR") return;
  std::string msg;
  if (const std::size_t m = line.find(" msg="); m != std::string::npos) {
    if (line[m + 5] == '"') {
      msg = line.substr(m + 6, line.find('"', m + 6) - (m + 6));
    } else {
      msg = line.substr(m + 5, line.find(' ', m + 5) - (m + 5));
    }
  }
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  const bool provoked = std::any_of(allowed_.begin(), allowed_.end(), [&](const Allowance& a) {
    return a.msg == msg && line.find(a.needle) != std::string::npos && now <= a.until;
  });
  if (!provoked) complaints_.push_back("unprovoked: " + line);
}

void Soak::allow(const std::string& msg, const std::string& needle) {
  std::lock_guard lock(mu_);
  allowed_.push_back(Allowance{msg, needle, Clock::time_point::max()});
}

void Soak::closeAllowances() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  std::erase_if(allowed_, [&](const Allowance& a) { return a.until < now; });
  for (auto& a : allowed_) a.until = std::min(a.until, now + 5s);
}

void Soak::waitFor(const std::function<bool()>& pred, Clock::duration limit,
                   const std::string& what) {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (failure_) fail(*failure_);
    if (!complaints_.empty()) fail(complaints_.front());
    if (pred()) return;
    if (cv_.wait_until(lock, std::min(deadline, Clock::now() + 200ms)) == std::cv_status::timeout &&
        Clock::now() >= deadline) {
      if (failure_) fail(*failure_);
      fail(what);
    }
  }
}

std::uint64_t Soak::waitLink() {
  std::uint64_t link = 0;
  waitFor(
      [&] {
        auto it = links_.find(lastLink_);
        if (it == links_.end() || !it->second.open || it->second.closed || !it->second.hello) {
          return false;
        }
        link = lastLink_;
        return true;
      },
      60s, "the agent did not come back to the gateway within 60 s");
  return link;
}

void Soak::checkHello(std::uint64_t link) {
  std::lock_guard lock(mu_);
  std::vector<std::string> listed = *links_[link].hello;
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> live;
  for (const auto& [id, s] : sessions_) live.push_back(id);
  if (listed != live) {
    std::string l, w;
    for (const auto& id : listed) l += " " + id;
    for (const auto& id : live) w += " " + id;
    fail("agent.hello on link " + std::to_string(link) + " listed" + l + "; live:" + w);
  }
}

void Soak::openSession(std::uint64_t link, const std::string& id, bool resume) {
  {
    std::lock_guard lock(mu_);
    Segment& s = links_[link].segments[id];
    s.resume = resume;
  }
  command("open " + id + " " + std::to_string(kViewerCols) + " " + std::to_string(kViewerRows) +
          " " + opt_.printer);
}

void Soak::openSessions(std::uint64_t link, int generation) {
  std::vector<std::string> ids;
  for (int i = 0; i < opt_.sessions; ++i) {
    ids.push_back("soak-" + std::to_string(generation) + "-" + std::to_string(i));
  }
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) sessions_[id] = SessionState{};
  }
  for (const auto& id : ids) openSession(link, id, false);
  waitFor(
      [&] {
        for (const auto& id : ids) {
          if (!links_[link].segments[id].answered) return false;
        }
        return true;
      },
      30s, "new sessions were not all ready within 30 s");
}

void Soak::resumeAll(std::uint64_t link) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  for (const auto& id : ids) openSession(link, id, true);
  waitFor(
      [&] {
        for (const auto& id : ids) {
          if (!links_[link].segments[id].answered) return false;
        }
        return true;
      },
      30s, "sessions were not all resumed within 30 s");
}

void Soak::startViewers() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (!s.local && static_cast<int>(ids.size()) < opt_.viewers) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    auto v = std::make_unique<Viewer>();
    v->id = id;
    v->child = spawnOnPty({opt_.program, "attach", id}, env());
    Viewer* raw = v.get();
    v->reader = std::thread([this, raw] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(raw->child.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (raw->stopping) continue;  // the client's own farewell lines
        const std::string text =
            raw->screen.take(std::string_view(buf, static_cast<std::size_t>(n)));
        const std::uint64_t before = raw->run.checked();
        if (auto bad = raw->run.add(text); bad) {
          std::lock_guard lock(mu_);
          failure_ = "viewer of " + raw->id + ": " + *bad;
          cv_.notify_all();
          return;
        }
        std::lock_guard lock(mu_);
        totals_.viewerBytes += raw->run.checked() - before;
      }
    });
    viewers_.push_back(std::move(v));
  }
}

void Soak::stopViewers(bool agentGone) {
  for (auto& v : viewers_) {
    v->stopping = true;
    if (!agentGone) {
      // Ctrl+B d: the client detaches and ends.
      (void)!::write(v->child.in,
                     "\x02"
                     "d",
                     2);
    }
    auto status = waitExit(v->child.pid, 15s);
    if (!status) fail("viewer of " + v->id + " did not end");
    if (!agentGone && *status != 0) {
      fail("viewer of " + v->id + " ended with status " + std::to_string(*status));
    }
    v->reader.join();  // the PTY reads end once the client is gone
    ::close(v->child.out);
  }
  viewers_.clear();
}

void Soak::churn(std::uint64_t link) {
  // A session made locally: `new` attaches at once; Ctrl+B d leaves it running.
  std::size_t known;
  {
    std::lock_guard lock(mu_);
    known = created_.size();
  }
  Child c = spawnOnPty({opt_.program, "new", "-shell", opt_.printer}, env());
  std::string id;
  waitFor(
      [&] {
        if (created_.size() <= known) return false;
        id = created_.back();
        return true;
      },
      20s, "a session made with `new` was not reported to the gateway within 20 s");
  {
    std::lock_guard lock(mu_);
    sessions_[id] = SessionState{true};
    ++totals_.localNew;
  }
  localIDs_.push_back(id);
  // Let the client take the attach before detaching it.
  std::this_thread::sleep_for(300ms);
  (void)!::write(c.in,
                 "\x02"
                 "d",
                 2);
  // Its screen is not read: the PTY buffer takes a few seconds of output.
  std::thread drain([fd = c.out] {
    char buf[65536];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  auto status = waitExit(c.pid, 15s);
  if (status) drain.join();
  ::close(c.out);
  if (!status) drain.join();
  if (!status || *status != 0) fail("`new` did not detach cleanly");

  // The previous local session is killed: one stays, made in this cycle.
  if (localIDs_.size() > 1) {
    const std::string victim = localIDs_.front();
    localIDs_.pop_front();
    {
      std::lock_guard lock(mu_);
      killing_.insert(victim);
    }
    // The session's end shows as an input/output error on its terminal.
    allow("pty read error",
          "session_id=" + victim.substr(0, 8) + " error=\"read /dev/ptmx: input/output error\"");
    auto [code, text] = runCaptured({opt_.program, "kill", victim}, env());
    if (code != 0) fail("`kill " + victim + "` failed: " + text);
    waitFor([&] { return closed_.contains(victim); }, 20s,
            "no session.closed for " + victim + " within 20 s of `kill`");
    closeAllowances();
    std::lock_guard lock(mu_);
    sessions_.erase(victim);
    ++totals_.localKill;
  }
  (void)link;
}

void Soak::checkUsage(bool setBaseline) {
  // The timer's pool keeps a worker thread for kIdle after its last job
  // (a resize, a grace period), so thread counts are compared once the pool
  // is empty again: the baseline is the floor reached after a quiet spell,
  // and a later count must come back to it within kIdle and some.
  constexpr auto kIdle = 10s;
  if (setBaseline) {
    Usage low = usageOf(agent_.pid);
    auto quietSince = Clock::now();
    const auto deadline = Clock::now() + 4 * kIdle;
    while (Clock::now() - quietSince < kIdle + 2s && Clock::now() < deadline) {
      std::this_thread::sleep_for(250ms);
      const Usage u = usageOf(agent_.pid);
      if (u.threads < low.threads || u.fds != low.fds) {
        low = u;
        quietSince = Clock::now();
      }
    }
    baseline_ = low;
    say("baseline of agent " + std::to_string(agent_.pid) + ": " + describe(low));
    return;
  }
  const auto deadline = Clock::now() + kIdle + 10s;
  Usage u;
  for (;;) {
    u = usageOf(agent_.pid);
    if (u.fds == baseline_->fds && u.threads <= baseline_->threads) {
      if (u.threads < baseline_->threads) {
        say("lower thread floor: " + describe(u) + ", was " + describe(*baseline_));
        baseline_->threads = u.threads;
      }
      return;
    }
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(250ms);
  }
  fail("agent holds " + describe(u) + " after the cycle, baseline " + describe(*baseline_));
}

void Soak::sampleMemory() {
  const auto warmUp =
      std::min<Clock::duration>(60s, std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(opt_.minutes * 60 / 4)));
  if (Clock::now() - agentStart_ >= warmUp) warmSamples_.push_back(usageOf(agent_.pid).rssKiB);
}

void Soak::finishAgentWindow() {
  const Usage now = usageOf(agent_.pid);
  std::string line = "agent " + std::to_string(agent_.pid) + ": start " + describe(firstUsage_) +
                     ", end " + describe(now);
  // Each sample is taken at the same point of a cycle, with the agent
  // settled; still, the heap and the send queue leave a megabyte or two of
  // noise on top of what the agent keeps. The floor is what a leak raises:
  // the lowest sample of the later half against the lowest of the earlier.
  const std::size_t n = warmSamples_.size();
  if (n >= 4) {
    const auto mid = warmSamples_.begin() + static_cast<std::ptrdiff_t>(n / 2);
    const long first = *std::min_element(warmSamples_.begin(), mid);
    const long last = *std::min_element(mid, warmSamples_.end());
    const long drift = last - first;
    line += ", rss drift after warm-up " + std::to_string(drift) + " KiB (" + std::to_string(n) +
            " samples, " + std::to_string(first) + " to " + std::to_string(last) + " KiB)";
    memoryReport_.push_back(line);
    say(line);
    if (drift >= 2048) fail("resident memory grew by " + std::to_string(drift) + " KiB");
  } else {
    memoryReport_.push_back(line + " (" + std::to_string(n) +
                            " samples after the warm-up: too few for a drift figure)");
    say(memoryReport_.back());
  }
  warmSamples_.clear();
}

void Soak::cycle(std::uint64_t& link, int n) {
  // The fault: a drop, and every third cycle a refusal or a 503 on top,
  // held past the agent's first retry.
  const int kind = n % 6 == 2 ? 1 : n % 6 == 5 ? 2 : 0;
  allow("connection lost");
  if (kind != 0) allow("reconnect failed");
  const char* name = kind == 0 ? "drop" : kind == 1 ? "drop+refuse" : "drop+503";
  if (kind == 1) command("refuse on");
  if (kind == 2) command("answer ws 503");
  command("drop");
  waitFor([&] { return links_[link].closed; }, 20s, "the link did not end after `drop`");
  if (kind != 0) {
    std::this_thread::sleep_for(kFaultHold);
    command(kind == 1 ? "refuse off" : "answer reset");
  }
  link = waitLink();
  closeAllowances();
  checkHello(link);
  resumeAll(link);
  churn(link);
  // Output flows to the gateway and the viewers for a while.
  std::this_thread::sleep_for(1s);
  {
    std::lock_guard lock(mu_);
    if (failure_) fail(*failure_);
    if (!complaints_.empty()) fail(complaints_.front());
  }
  checkUsage(!baseline_);
  sampleMemory();
  Totals t;
  {
    std::lock_guard lock(mu_);
    t = totals_;
    t.cycles = ++totals_.cycles;
  }
  const Usage u = usageOf(agent_.pid);
  std::size_t live;
  {
    std::lock_guard lock(mu_);
    live = sessions_.size();
  }
  say("cycle " + std::to_string(t.cycles) + " " + name + ": link " + std::to_string(link) + ", " +
      std::to_string(live) + " sessions, resumes " + std::to_string(t.resumes) + ", checked " +
      std::to_string(t.gatewayBytes) + " B gateway + " + std::to_string(t.viewerBytes) +
      " B viewers, " + describe(u));
}

void Soak::restartAgent(std::uint64_t& link, int generation) {
  say("killing agent " + std::to_string(agent_.pid) + " with SIGKILL");
  finishAgentWindow();
  for (auto& v : viewers_) v->stopping = true;
  ::kill(agent_.pid, SIGKILL);
  if (auto st = waitExit(agent_.pid, 10s); !st || *st != -SIGKILL) fail("the agent did not die");
  waitFor([&] { return links_[link].closed; }, 20s, "the link outlived the agent");
  stopViewers(true);
  // The sessions die with the agent: each printer loses its terminal.
  const auto deadline = Clock::now() + 15s;
  while (countRunning(printerExe_) > 0) {
    if (Clock::now() > deadline) {
      fail(std::to_string(countRunning(printerExe_)) + " printers outlived the killed agent");
    }
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(mu_);
    sessions_.clear();
    ++totals_.restarts;
  }
  localIDs_.clear();
  baseline_.reset();
  startAgent();
  link = waitLink();
  checkHello(link);  // no session survives
  firstUsage_ = usageOf(agent_.pid);
  openSessions(link, generation);
  startViewers();
}

int Soak::run() {
  ::signal(SIGPIPE, SIG_IGN);
  makeFolders();
  printerExe_ = std::filesystem::canonical(opt_.printer).string();
  if (countRunning(printerExe_) != 0) fail("printers of another run are still running");
  startStandin();
  startAgent();
  std::uint64_t link = waitLink();
  checkHello(link);
  firstUsage_ = usageOf(agent_.pid);
  openSessions(link, 0);
  startViewers();
  say("agent " + std::to_string(agent_.pid) + " with " + std::to_string(opt_.sessions) +
      " sessions and " + std::to_string(viewers_.size()) + " viewers; running " +
      std::to_string(opt_.minutes) + " min");

  const auto start = Clock::now();
  const auto total =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.minutes * 60));
  bool restarted = false;
  for (int n = 0; Clock::now() - start < total; ++n) {
    if (!restarted && Clock::now() - start >= total / 2) {
      restarted = true;
      restartAgent(link, 1);
    }
    cycle(link, n);
  }

  // The end: the viewers detach, the agent stops on SIGTERM and must say
  // nothing it should not.
  finishAgentWindow();
  stopViewers(false);
  // Every session ends with the agent: the ordinary end of a shell shows as
  // an input/output error on the terminal's controller side.
  allow("pty read error", "error=\"read /dev/ptmx: input/output error\"");
  {
    std::lock_guard lock(mu_);
    endingAll_ = true;
  }
  ::kill(agent_.pid, SIGTERM);
  auto st = waitExit(agent_.pid, 30s);
  if (!st || *st != 0) fail("the agent did not stop cleanly on SIGTERM");
  command("quit");
  if (!waitExit(standin_.pid, 10s)) fail("the stand-in did not quit");
  for (auto& t : readers_) t.join();
  {
    std::lock_guard lock(mu_);
    if (failure_) fail(*failure_);
    if (!complaints_.empty()) fail(complaints_.front());
  }
  const Totals& t = totals_;
  say("PASS after " + std::to_string(t.cycles) + " cycles (" + std::to_string(t.restarts) +
      " agent restart): " + std::to_string(t.resumes) + " resumes (" + std::to_string(t.replays) +
      " replays checked), " + std::to_string(t.localNew) + " local sessions made and " +
      std::to_string(t.localKill) + " killed, " + std::to_string(t.gatewayBytes) +
      " bytes checked at the gateway and " + std::to_string(t.viewerBytes) + " at the viewers");
  for (const auto& line : memoryReport_) say(line);
  return 0;
}

void usage() {
  std::fprintf(stderr,
               "Usage: quillvex-soak --program P --standin S --printer R [--minutes M]\n"
               "         [--sessions N] [--rate BYTES] [--work DIR]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--program") {
      opt.program = next();
    } else if (a == "--standin") {
      opt.standin = next();
    } else if (a == "--printer") {
      opt.printer = next();
    } else if (a == "--minutes") {
      opt.minutes = std::atof(next().c_str());
    } else if (a == "--sessions") {
      opt.sessions = std::atoi(next().c_str());
    } else if (a == "--rate") {
      opt.rate = std::strtoull(next().c_str(), nullptr, 10);
    } else if (a == "--work") {
      opt.work = next();
    } else {
      usage();
    }
  }
  if (opt.program.empty() || opt.standin.empty() || opt.printer.empty() || opt.minutes <= 0 ||
      opt.sessions < 2) {
    usage();
  }
  for (auto* p : {&opt.program, &opt.standin, &opt.printer}) {
    *p = std::filesystem::absolute(*p).string();
  }
  return Soak(std::move(opt)).run();
}
