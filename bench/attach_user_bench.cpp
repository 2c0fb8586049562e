// The attached terminal as the user meets it: the built program as a whole
// process (a private agent started with `run`, and `new` attached on a PTY)
// against a bare PTY and the attach clients of tmux, dtach and screen, all
// in one run.
//
// Every client sits on a PTY of its own, 80x24 and in cooked mode as a
// terminal emulator hands it over, whose controller side this process reads
// as fast as it can, as a terminal emulator would. Each session runs
// /bin/sh. Two figures per client:
//
//   throughput  the shell is told to cat a file of Base64 lines and then to
//               print an end marker; the time from the Enter key until the
//               marker is on the screen, as a share of the bare PTY's time
//               in the run just before (bare and client runs alternate), and
//               the bytes the client wrote to its terminal against those the
//               bare PTY carried for the same command.
//   echo        the shell turns to `stty raw -echo; exec cat`; one letter is
//               typed, and the time until it is on the screen taken. The
//               clients take turns key by key, so that load from elsewhere
//               on the machine falls on all of them alike.
//
//   attach_user_bench [--mib N] [--rounds N] [--runs N] [--keys N]
//     --mib     size of the file in MiB of text       (default 256)
//     --rounds  paired throughput rounds per client   (default 5)
//     --runs    echo runs                             (default 5)
//     --keys    keys per client in each echo run      (default 5000)
//
// A client whose program cannot be found is left out with a note. Every
// process started here is ended, and the private folder removed, on every
// way out, an interrupt included; each of them also dies with this process.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process_timing.h"
#include "whole_process.h"

namespace {

using bench::Clock;
using bench::endProcess;
using bench::environment;
using bench::median;
using bench::percentile;
using bench::runWait;
using bench::spawn;
using bench::stopping;
using bench::TempDir;
using bench::waitForPath;
using bench::writeText;
using namespace std::chrono_literals;

int msUntil(Clock::time_point end) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000));
}

// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = std::min(dirs.find(':'), dirs.size());
    const std::string full = std::string(dirs.substr(0, colon)) + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return {};
}

// A server started in the background (an agent, a dtach or screen master, a
// tmux server kept in the foreground), ended by its process id.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : pid_(spawn(argv, env, -1)) {}
  ~Daemon() { endProcess(pid_, true); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// Finds an end marker in what a terminal is sent: escape sequences and
// control characters are skipped, so that the marker is found however a
// client surrounds it with cursor moves, colours or a status bar redraw.
// The marker's first character must not recur in it.
class MarkerScan {
 public:
  explicit MarkerScan(std::string marker) : marker_(std::move(marker)) {}

  bool feed(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (step(static_cast<unsigned char>(p[i]))) return true;
    }
    return false;
  }

 private:
  enum class State { ground, escape, csi, string, stringEscape, charset };

  bool step(unsigned char b) {
    switch (state_) {
      case State::ground:
        if (b == 0x1b) {
          state_ = State::escape;
        } else if (b >= 0x20 && b != 0x7f) {
          return match(b);
        }
        return false;
      case State::escape:
        if (b == '[') {
          state_ = State::csi;
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          state_ = State::string;
        } else if (b == '(' || b == ')' || b == '*' || b == '+' || b == '#' || b == '%') {
          state_ = State::charset;
        } else {
          state_ = State::ground;
        }
        return false;
      case State::csi:
        if (b >= 0x40 && b <= 0x7e) state_ = State::ground;
        return false;
      case State::string:
        if (b == 0x07) state_ = State::ground;
        if (b == 0x1b) state_ = State::stringEscape;
        return false;
      case State::stringEscape:
        state_ = b == '\\' ? State::ground : State::string;
        return false;
      case State::charset:
        state_ = State::ground;
        return false;
    }
    return false;
  }

  bool match(unsigned char b) {
    if (b == static_cast<unsigned char>(marker_[pos_])) {
      if (++pos_ == marker_.size()) return true;
    } else {
      pos_ = b == static_cast<unsigned char>(marker_[0]) ? 1 : 0;
    }
    return false;
  }

  std::string marker_;
  std::size_t pos_ = 0;
  State state_ = State::ground;
};

struct TimedRead {
  bool found = false;
  double seconds = 0;
  long long bytes = 0;
};

// An attach client (or the bare shell) on the subordinate side of a PTY whose
// controller side this object holds and reads, as a terminal emulator.
class Terminal {
 public:
  Terminal(std::string name, const std::vector<std::string>& argv,
           const std::vector<std::string>& env)
      : name_(std::move(name)) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    int sub = -1;
    if (::openpty(&master_, &sub, nullptr, nullptr, &ws) != 0) return;
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    pid_ = spawn(argv, env, sub);
    ::close(sub);
  }
  ~Terminal() {
    if (master_ >= 0) ::close(master_);  // the hang-up reaches the shell
    endProcess(pid_, false);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return master_ >= 0 && pid_ > 0 && !failed; }

  // Types `text`; false when it could not all be written within 5 s.
  bool type(std::string_view text) {
    const auto end = Clock::now() + 5s;
    while (!text.empty()) {
      const ssize_t n = ::write(master_, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (Clock::now() >= end || stopping()) return false;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, msUntil(end));
    }
    return true;
  }

  // Reads until `marker` is on the screen. Gives up at `deadline`, after
  // `idle` without a byte, or when the client's side is gone.
  TimedRead readUntil(const std::string& marker, Clock::time_point start,
                      Clock::time_point deadline, std::chrono::milliseconds idle) {
    TimedRead r;
    MarkerScan scan(marker);
    auto last = Clock::now();
    while (!stopping()) {
      const ssize_t n = ::read(master_, buf_.data(), buf_.size());
      if (n > 0) {
        r.bytes += n;
        last = Clock::now();
        if (scan.feed(buf_.data(), static_cast<std::size_t>(n))) {
          r.found = true;
          r.seconds = std::chrono::duration<double>(last - start).count();
          return r;
        }
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return r;
      const auto now = Clock::now();
      if (now >= deadline || now - last >= idle) return r;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, msUntil(std::min(deadline, last + idle)));
    }
    return r;
  }

  // Types `command` and Enter and reads until `marker` appears.
  TimedRead command(const std::string& command, const std::string& marker,
                    std::chrono::milliseconds limit, std::chrono::milliseconds idle) {
    drainNow();
    const auto start = Clock::now();
    if (!type(command + "\r")) return {};
    return readUntil(marker, start, start + limit, idle);
  }

  // Reads until the screen has been quiet for `quiet` (at most `limit`).
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    auto last = Clock::now();
    while (!stopping() && Clock::now() < end && Clock::now() - last < quiet) {
      const ssize_t n = ::read(master_, buf_.data(), buf_.size());
      if (n > 0) {
        last = Clock::now();
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, msUntil(std::min(end, last + quiet)));
    }
  }

  // Reads whatever is there now, without waiting.
  void drainNow() {
    while (::read(master_, buf_.data(), buf_.size()) > 0) {
    }
  }

  // One keystroke round trip: types `key` and waits (up to 2 s) for it.
  std::optional<double> echo(char key) {
    drainNow();
    const auto start = Clock::now();
    if (::write(master_, &key, 1) != 1) return std::nullopt;
    const auto end = start + 2s;
    while (!stopping()) {
      const ssize_t n = ::read(master_, buf_.data(), buf_.size());
      if (n > 0) {
        if (std::memchr(buf_.data(), key, static_cast<std::size_t>(n)) != nullptr) {
          return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        }
        continue;
      }
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
      if (Clock::now() >= end) return std::nullopt;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, msUntil(end));
    }
    return std::nullopt;
  }

  // Results.
  bool failed = false;
  std::vector<double> ratios, byteShares;
  std::vector<double> seconds;  // the bare PTY's run times
  std::vector<double> p50s, p99s;
  std::vector<double> runSamples;
  int echoFailures = 0;

 private:
  std::string name_;
  int master_ = -1;
  pid_t pid_ = -1;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
};

// Keys that appear neither in the status bar nor in the control sequences
// the clients write, so that finding one on the screen means its echo.
constexpr std::string_view kKeys = "jkowyz";

}  // namespace

int main(int argc, char** argv) {
  struct {
    long long mib = 256;
    int rounds = 5, runs = 5, keys = 5000;
  } opt;
  if (!bench::parseOptions(argc, argv,
                           {{"--mib", &opt.mib},
                            {"--rounds", &opt.rounds},
                            {"--runs", &opt.runs},
                            {"--keys", &opt.keys}})) {
    std::fprintf(stderr, "usage: %s [--mib N] [--rounds N] [--runs N] [--keys N]\n", argv[0]);
    return 2;
  }
  bench::catchStopSignals();  // no SA_RESTART: a blocked wait returns at once

  TempDir tmp("qvub");
  if (tmp.path.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string& dir = tmp.path;
  for (const char* sub : {"/home", "/run", "/config", "/config/quillvex", "/screen", "/tmux"}) {
    ::mkdir((dir + sub).c_str(), 0700);
  }
  // Nothing of the caller's own multiplexers or shell set-up reaches in.
  const auto env = environment(
      {{"TERM", "xterm-256color"},
       {"SHELL", "/bin/sh"},
       {"PS1", "$ "},
       {"HOME", dir + "/home"},
       {"XDG_RUNTIME_DIR", dir + "/run"},
       {"XDG_CONFIG_HOME", dir + "/config"},
       {"TMUX_TMPDIR", dir + "/tmux"},
       {"SCREENDIR", dir + "/screen"}},
      {"TMUX=", "TMUX_PANE=", "STY=", "WINDOW=", "ENV=", "BASH_ENV=", "PROMPT_COMMAND="});

  // The file the sessions print: Base64 lines of 76 characters.
  const std::string data = dir + "/d.txt";
  const long long textBytes = opt.mib * 1024 * 1024;
  std::fprintf(stderr, "making %lld MiB of Base64 text...\n", opt.mib);
  if (runWait({"/bin/sh", "-c",
               "head -c " + std::to_string(textBytes / 4 * 3) + " /dev/urandom | base64 > " + data},
              env, 600s) != 0) {
    std::fprintf(stderr, "could not write %s\n", data.c_str());
    return 1;
  }

  std::vector<std::string> notes;
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Terminal>> clients;  // ended before the daemons
  std::string tmuxPath = findProgram("tmux"), tmuxSocket = "qvub";
  std::string screenPath = findProgram("screen"), screenName = "qvub" + std::to_string(::getpid());
  // Every way out of main from here on ends the clients, then the servers.
  struct Cleanup {
    std::vector<std::unique_ptr<Terminal>>& clients;
    std::vector<std::unique_ptr<Daemon>>& daemons;
    std::function<void()> quit;
    ~Cleanup() {
      clients.clear();
      quit();
      daemons.clear();
    }
  } cleanup{clients, daemons, [&] {
              if (!tmuxPath.empty()) runWait({tmuxPath, "-L", tmuxSocket, "kill-server"}, env, 5s);
              if (!screenPath.empty()) {
                runWait({screenPath, "-S", screenName, "-X", "quit"}, env, 5s);
              }
            }};

  // A client is kept once it runs a command in its session; the prompt may
  // come before the client has set its terminal up, so the command is typed
  // again until it has come through.
  auto add = [&](const std::string& name, const std::vector<std::string>& argv) {
    auto t = std::make_unique<Terminal>(name, argv, env);
    bool ready = false;
    const auto end = Clock::now() + 20s;
    for (int attempt = 0; t->ok() && !ready && !stopping() && Clock::now() < end; ++attempt) {
      const std::string n = std::to_string(100 + attempt);
      ready = t->command("echo qv-ready-$((" + n + "+0))", "qv-ready-" + n, 2s, 2s).found;
    }
    if (!ready) {
      notes.push_back(name + ": did not come up; left out");
      return;
    }
    t->settle(300ms);
    clients.push_back(std::move(t));
  };

  add("bare pty", {"/bin/sh"});
  if (clients.empty()) return 1;

  const std::string qv = bench::programUnderTest();
  writeText(dir + "/config/quillvex/agent.yaml",
            "api_url: http://127.0.0.1:1\n"
            "gateway_url: ws://127.0.0.1:1/ws\n"
            "agent_token: bench\n"
            "host_id: bench\n"
            "device_name: bench\n");
  daemons.push_back(std::make_unique<Daemon>(std::vector<std::string>{qv, "run"}, env));
  if (waitForPath(dir + "/run/quillvex-agent.sock", 10s)) {
    add("quillvex", {qv, "new", "--shell", "/bin/sh"});
  } else {
    notes.push_back("quillvex: the agent did not start; left out");
  }

  if (!tmuxPath.empty()) {
    // The server stays in the foreground, a child of this process.
    daemons.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{tmuxPath, "-L", tmuxSocket, "-f", "/dev/null", "-D"}, env));
    const std::string sock = dir + "/tmux/tmux-" + std::to_string(::getuid()) + "/" + tmuxSocket;
    if (waitForPath(sock, 10s) &&
        runWait({tmuxPath, "-L", tmuxSocket, "new-session", "-d", "-x", "80", "-y", "24", "/bin/sh",
                 ";", "set", "-g", "status", "off"},
                env) == 0) {
      add("tmux", {tmuxPath, "-L", tmuxSocket, "attach"});
    } else {
      notes.push_back("tmux: the server did not start; left out");
    }
  } else {
    notes.push_back("tmux: not installed; left out");
  }

  if (const std::string dtach = findProgram("dtach"); !dtach.empty()) {
    const std::string sock = dir + "/dtach.sock";
    daemons.push_back(
        std::make_unique<Daemon>(std::vector<std::string>{dtach, "-N", sock, "/bin/sh"}, env));
    if (waitForPath(sock, 10s)) {
      add("dtach", {dtach, "-a", sock, "-E", "-r", "none"});
    } else {
      notes.push_back("dtach: the master did not start; left out");
    }
  } else {
    notes.push_back("dtach: not installed; left out");
  }

  if (!screenPath.empty()) {
    daemons.push_back(
        std::make_unique<Daemon>(std::vector<std::string>{screenPath, "-c", "/dev/null", "-D", "-m",
                                                          "-S", screenName, "/bin/sh"},
                                 env));
    // The session's socket is <pid>.<name> in SCREENDIR.
    auto socketThere = [&] {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir + "/screen", ec)) {
        if (e.path().filename().string().ends_with("." + screenName)) return true;
      }
      return false;
    };
    bool up = false;
    for (const auto end = Clock::now() + 10s; !up && !stopping() && Clock::now() < end;) {
      up = socketThere();
      if (!up) ::usleep(10000);
    }
    if (up) {
      add("screen", {screenPath, "-c", "/dev/null", "-r", screenName});
    } else {
      notes.push_back("screen: the session did not start; left out");
    }
  } else {
    notes.push_back("screen: not installed; left out");
  }

  Terminal& bare = *clients.front();
  const std::size_t nClients = clients.size();

  // Throughput: bare and client runs alternate (bare, client, bare, client,
  // ..., bare), the order of the clients turning from round to round; each
  // client run is set against the mean of the bare runs on either side.
  const auto limit = std::chrono::seconds(120 + opt.mib * 2);
  constexpr auto kIdle = 30s;
  int serial = 1000;
  auto runCat = [&](Terminal& t) {
    const std::string n = std::to_string(++serial);
    auto r =
        t.command("cat " + data + "; echo qv-end-$((" + n + "+0))", "qv-end-" + n, limit, kIdle);
    t.settle(200ms);
    return r;
  };
  std::fprintf(stderr, "throughput: %d rounds...\n", opt.rounds);
  // The first run warms the file cache and is not counted.
  TimedRead before = runCat(bare);
  if (before.found) before = runCat(bare);
  if (!before.found) {
    std::fprintf(stderr, "the bare PTY did not finish a run\n");
    return 1;
  }
  bare.seconds.push_back(before.seconds);
  for (int round = 0; round < opt.rounds && !stopping(); ++round) {
    for (std::size_t k = 0; k + 1 < nClients && !stopping(); ++k) {
      Terminal& c = *clients[1 + (k + static_cast<std::size_t>(round)) % (nClients - 1)];
      if (!c.ok()) continue;
      const TimedRead r = runCat(c);
      if (!r.found) {
        c.failed = true;
        notes.push_back(c.name() + ": a throughput run did not finish; left out from then on");
      }
      const TimedRead after = runCat(bare);
      if (!after.found) {
        std::fprintf(stderr, "the bare PTY did not finish a run\n");
        return 1;
      }
      bare.seconds.push_back(after.seconds);
      if (r.found) {
        c.ratios.push_back((before.seconds + after.seconds) / 2 / r.seconds);
        c.byteShares.push_back(100.0 * static_cast<double>(r.bytes) /
                               static_cast<double>(before.bytes));
      }
      before = after;
    }
  }

  // Echo: every session turns to cat on a raw terminal.
  for (auto& c : clients) {
    if (!c->ok() || stopping()) continue;
    if (!c->command("stty raw -echo; echo qv-cat-$((7+0)); exec cat", "qv-cat-7", 15s, 15s).found) {
      c->failed = true;
      notes.push_back(c->name() + ": cat did not start; left out of the echo figures");
      continue;
    }
    c->settle(200ms);
  }
  for (int i = 0; i < 50 && !stopping(); ++i) {
    for (auto& c : clients) {
      if (c->ok()) (void)c->echo(kKeys[static_cast<std::size_t>(i) % kKeys.size()]);
    }
  }
  std::fprintf(stderr, "echo: %d runs of %d keys...\n", opt.runs, opt.keys);
  for (int run = 0; run < opt.runs && !stopping(); ++run) {
    for (auto& c : clients) c->runSamples.clear();
    for (int i = 0; i < opt.keys && !stopping(); ++i) {
      const char key = kKeys[static_cast<std::size_t>(i) % kKeys.size()];
      for (std::size_t k = 0; k < nClients; ++k) {
        Terminal& c = *clients[(k + static_cast<std::size_t>(i)) % nClients];
        if (!c.ok()) continue;
        if (auto us = c.echo(key)) {
          c.runSamples.push_back(*us);
        } else if (++c.echoFailures > 20) {
          c.failed = true;
          notes.push_back(c.name() + ": keys stopped coming back; left out from then on");
        }
      }
    }
    for (auto& c : clients) {
      if (c->runSamples.empty()) continue;
      c->p50s.push_back(percentile(c->runSamples, 0.5));
      c->p99s.push_back(percentile(c->runSamples, 0.99));
    }
  }
  if (stopping()) {
    std::fprintf(stderr, "interrupted\n");
    return 130;
  }

  // The table.
  const double bareSeconds = median(bare.seconds);
  std::printf(
      "\nthroughput: cat of %lld MiB of Base64 lines, %d rounds; each client run against\n"
      "the mean of the bare PTY runs just before and after it (median of the ratios,\n"
      "lowest-highest in brackets); bare PTY median %.2f s (%.0f MiB/s).\necho: %d runs of %d "
      "keys, clients in turn "
      "key by key; p50 and p99 are\n"
      "medians over the runs.\n\n",
      opt.mib, opt.rounds, bareSeconds,
      bareSeconds > 0 ? static_cast<double>(opt.mib) / bareSeconds : 0.0, opt.runs, opt.keys);
  std::printf("%-10s | %17s | %15s | %11s | %11s\n", "client", "tput / bare", "bytes delivered",
              "echo p50 us", "echo p99 us");
  const char* rule = "--------------------";
  std::printf("%.10s-+-%.17s-+-%.15s-+-%.11s-+-%.11s\n", rule, rule, rule, rule, rule);
  auto cell = [](const std::vector<double>& v, const char* fmt, bool ok) {
    char buf[32];
    if (!ok || v.empty()) return std::string("-");
    std::snprintf(buf, sizeof buf, fmt, median(v));
    return std::string(buf);
  };
  struct Figures {
    bool tput = false, echo = false;
    double ratio = 0, p50 = 0, p99 = 0;
  };
  auto figures = [&](const std::string& name) {
    Figures f;
    for (auto& c : clients) {
      if (c->name() != name) continue;
      // A client that failed part-way keeps no figure for what it failed.
      f.tput = !c->ratios.empty() && c->ratios.size() == static_cast<std::size_t>(opt.rounds);
      f.echo = !c->p50s.empty() && c->p50s.size() == static_cast<std::size_t>(opt.runs);
      f.ratio = median(c->ratios);
      f.p50 = median(c->p50s);
      f.p99 = median(c->p99s);
    }
    return f;
  };
  for (auto& c : clients) {
    const bool isBare = c.get() == &bare;
    const Figures f = figures(c->name());
    std::string tput = isBare ? "1.00" : cell(c->ratios, "%.2f", f.tput);
    if (!isBare && f.tput) {
      char range[32];
      std::snprintf(range, sizeof range, " (%.2f-%.2f)", percentile(c->ratios, 0),
                    percentile(c->ratios, 1));
      tput += range;
    }
    std::printf("%-10s | %17s | %15s | %11s | %11s\n", c->name().c_str(), tput.c_str(),
                isBare ? "100.0%" : cell(c->byteShares, "%.1f%%", f.tput).c_str(),
                cell(c->p50s, "%.1f", f.echo).c_str(), cell(c->p99s, "%.1f", f.echo).c_str());
  }
  for (const auto& n : notes) std::printf("note: %s\n", n.c_str());

  const Figures q = figures("quillvex"), t = figures("tmux"), d = figures("dtach");
  auto verdict = [](bool known, bool holds) {
    return !known ? "n/a" : holds ? "holds" : "does not hold";
  };
  std::printf(
      "\ntargets for quillvex: throughput >= 0.60 of bare: %s; ahead of dtach: %s;\n"
      "  echo p50 below tmux and dtach: %s; echo p99 below tmux and dtach: %s\n",
      verdict(q.tput, q.ratio >= 0.6), verdict(q.tput && d.tput, q.ratio > d.ratio),
      verdict(q.echo && t.echo && d.echo, q.p50 < t.p50 && q.p50 < d.p50),
      verdict(q.echo && t.echo && d.echo, q.p99 < t.p99 && q.p99 < d.p99));
  return 0;
}
