// Keystroke round trip of an attached terminal: the time from a byte typed
// into the client's terminal until its echo appears on that terminal's
// screen, for the quillvex attach client against a bare PTY and the attach
// clients of tmux, dtach and screen, all in one run.
//
// Every client runs the same program in its session, a shell script that
// puts its terminal into raw mode and runs cat, so each echo is the
// application's own. The clients take turns key by key, so that load from
// elsewhere on the machine falls on all of them alike.
//
//   attach_keystroke_bench [SAMPLES]     (default 400 keystrokes per client)
//
// dtach and screen are installed with apt-get when missing (as root or with
// sudo); a client whose program cannot be found is left out of the table.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/control_requests.h"
#include "agent_loop.h"
#include "base/log.h"
#include "session/manager.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keys that appear neither in the status bar nor in the control sequences
// the clients write, so that finding one on the screen means its echo.
constexpr std::string_view kKeys = "jkowyz";

bool haveProgram(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Installs dtach and screen when one is missing; failures only leave them out.
void installComparisons() {
  if (haveProgram("dtach") && haveProgram("screen")) return;
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo ";
  std::fprintf(stderr, "installing dtach and screen for the comparison...\n");
  if (std::system((sudo + "env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "
                          "--no-install-recommends dtach screen >/dev/null 2>&1")
                      .c_str()) != 0) {
    (void)std::system((sudo + "apt-get update -q >/dev/null 2>&1 && " + sudo +
                       "env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "
                       "--no-install-recommends dtach screen >/dev/null 2>&1")
                          .c_str());
  }
}

int run(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// A program started in the background with its output thrown away, ended
// with SIGTERM (then SIGKILL) when the object goes away.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
  }
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

 private:
  pid_t pid_ = -1;
};

std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || s.starts_with(k + "=");
    if (!replaced) env.push_back(s);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

// A program on the subordinate side of a PTY that this process controls.
class PtyClient {
 public:
  PtyClient(std::string name, const std::vector<std::string>& argv,
            const std::vector<std::string>& env)
      : name_(std::move(name)) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    int slave = -1;
    if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) std::abort();
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::login_tty(slave) != 0) ::_exit(126);
      ::execve(a[0], a.data(), e.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~PtyClient() {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    ::close(master_);
  }

  const std::string& name() const { return name_; }

  // Read and write calls the client's process has made so far, as the
  // kernel counts them (-1 when they cannot be read).
  long long ioCalls() const {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid_) + "/io").c_str(), "r");
    if (f == nullptr) return -1;
    long long total = 0, v = 0;
    char key[32];
    int found = 0;
    while (std::fscanf(f, "%31s %lld", key, &v) == 2) {
      if (std::strcmp(key, "syscr:") == 0 || std::strcmp(key, "syscw:") == 0) total += v, ++found;
    }
    std::fclose(f);
    return found == 2 ? total : -1;
  }

  // Reads until `text` has appeared in what was read since the call, or the
  // timeout passed.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout) {
    std::string seen;
    const auto end = Clock::now() + timeout;
    char buf[8192];
    while (Clock::now() < end) {
      pollfd p{master_, POLLIN, 0};
      const int left =
          static_cast<int>(
              std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()) +
          1;
      if (::poll(&p, 1, left) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<std::size_t>(n));
      if (seen.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Reads until the screen has been quiet for `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    char buf[8192];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return;
      if (::read(master_, buf, sizeof buf) <= 0) return;
    }
  }

  // One round trip: types `key` and waits for it on the screen.
  std::optional<std::chrono::nanoseconds> roundTrip(char key) {
    drain(3ms);
    const auto t0 = Clock::now();
    if (::write(master_, &key, 1) != 1) return std::nullopt;
    char buf[8192];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      if (std::memchr(buf, key, static_cast<std::size_t>(n)) != nullptr) return Clock::now() - t0;
    }
  }

  std::vector<double> samplesUs;
  long long ioCallsBefore = -1, ioCallsAfter = -1;

 private:
  std::string name_;
  int master_ = -1;
  pid_t pid_ = -1;
};

volatile std::sig_atomic_t stopRequested = 0;
void onStopSignal(int) {
  stopRequested = 1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 400;
  installComparisons();
  ::signal(SIGPIPE, SIG_IGN);
  // An interrupted run still ends the comparison servers it started.
  ::signal(SIGINT, onStopSignal);
  ::signal(SIGTERM, onStopSignal);

  // A private folder for sockets and the echo program.
  char tmpl[] = "/tmp/qv-attach-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string echo = dir + "/echo.sh";
  {
    FILE* f = std::fopen(echo.c_str(), "w");
    std::fputs("#!/bin/sh\nstty raw -echo\nexec cat\n", f);
    std::fclose(f);
    ::chmod(echo.c_str(), 0755);
  }
  const auto env = environment({{"TERM", "xterm-256color"},
                                {"XDG_RUNTIME_DIR", dir},
                                {"HOME", dir},
                                {"SCREENDIR", dir + "/screen"}});
  ::mkdir((dir + "/screen").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  // The agent side of quillvex, in this process: session manager and local
  // control server on the private socket.
  quillvex::base::Logger logger(2, quillvex::base::Level::Warn);
  bench::AgentLoop agent(logger, std::chrono::hours(1));
  if (auto r = agent.start(); !r) {
    std::fprintf(stderr, "agent: %s\n", r.error().text().c_str());
    return 1;
  }
  const std::string sid = "0b5e4c2a-1d3f-4a6b-9c8d-7e6f5a4b3c2d";
  if (auto s = agent.call([&] { return agent.mgr.startSession(sid, echo, 80, 23); }); !s) {
    std::fprintf(stderr, "session: %s\n", s.error().text().c_str());
    return 1;
  }

  const std::string tmuxSock = "qvbench" + std::to_string(::getpid());
  const std::string screenName = "qvbench" + std::to_string(::getpid());
  std::vector<std::unique_ptr<PtyClient>> clients;
  auto add = [&](std::string name, std::vector<std::string> argv, std::string_view ready) {
    auto c = std::make_unique<PtyClient>(std::move(name), argv, env);
    // A client that shows nothing when it starts is taken as ready; the
    // warm-up keys cover its first moments.
    if (!ready.empty() && !c->waitFor(ready, 10s)) {
      std::fprintf(stderr, "%s did not start; left out\n", c->name().c_str());
      return;
    }
    c->drain(200ms);
    clients.push_back(std::move(c));
  };

  add("bare pty", {echo}, "");
  add("quillvex", {QUILLVEX_BIN, "attach", sid}, "detach");
  if (haveProgram("tmux") &&
      run("TERM=xterm-256color tmux -L " + tmuxSock + " -f /dev/null new-session -d -x 80 -y 24 " +
          echo + " \\; set -g status off") == 0) {
    add("tmux", {"/usr/bin/env", "tmux", "-L", tmuxSock, "attach"}, "\x1b[");
  }
  // dtach and screen masters in the foreground of a background process of
  // ours, so that they can be ended by their process ids.
  std::vector<std::unique_ptr<Daemon>> daemons;
  if (haveProgram("dtach")) {
    const std::string sock = dir + "/dtach.sock";
    daemons.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/env", "dtach", "-N", sock, echo}, env));
    for (int i = 0; i < 200 && !std::filesystem::exists(sock); ++i) ::usleep(10000);
    add("dtach", {"/usr/bin/env", "dtach", "-a", sock, "-E", "-r", "none"}, "");
  }
  if (haveProgram("screen")) {
    daemons.push_back(std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/env", "screen", "-c", "/dev/null", "-D", "-m", "-S",
                                 screenName, echo},
        env));
    for (int i = 0; i < 200 && run("SCREENDIR=" + dir + "/screen screen -ls " + screenName) != 0;
         ++i) {
      ::usleep(10000);
    }
    add("screen", {"/usr/bin/env", "screen", "-c", "/dev/null", "-r", screenName}, "\x1b[");
  }

  // Warm-up, then the clients take turns key by key.
  for (int i = 0; i < 20; ++i) {
    for (auto& c : clients) (void)c->roundTrip(kKeys[static_cast<std::size_t>(i) % kKeys.size()]);
  }
  for (auto& c : clients) c->ioCallsBefore = c->ioCalls();
  for (int i = 0; i < samples && stopRequested == 0; ++i) {
    for (auto& c : clients) {
      if (auto d = c->roundTrip(kKeys[static_cast<std::size_t>(i) % kKeys.size()])) {
        c->samplesUs.push_back(std::chrono::duration<double, std::micro>(*d).count());
      }
    }
  }

  for (auto& c : clients) c->ioCallsAfter = c->ioCalls();

  std::printf("keystroke round trip, %d keys per client, microseconds\n", samples);
  std::printf("(io/key: read and write calls of the attached client's own process per key)\n");
  std::printf("%-10s %8s %8s %8s %8s %7s\n", "client", "samples", "median", "p99", "max", "io/key");
  double qvMedian = 0, qvP99 = 0;
  for (auto& c : clients) {
    if (c->samplesUs.empty()) continue;
    const double med = percentile(c->samplesUs, 0.5), p99 = percentile(c->samplesUs, 0.99);
    if (c->name() == "quillvex") qvMedian = med, qvP99 = p99;
    const bool io = c->ioCallsBefore >= 0 && c->ioCallsAfter >= 0;
    std::printf("%-10s %8zu %8.1f %8.1f %8.1f %7.1f\n", c->name().c_str(), c->samplesUs.size(), med,
                p99, percentile(c->samplesUs, 1.0),
                io ? static_cast<double>(c->ioCallsAfter - c->ioCallsBefore) /
                         static_cast<double>(c->samplesUs.size())
                   : -1.0);
  }
  if (qvMedian > 0) {
    std::printf("\nratio quillvex / other (below 1: quillvex is faster)\n");
    for (auto& c : clients) {
      if (c->name() == "quillvex" || c->samplesUs.empty()) continue;
      std::printf("%-10s median %.2f  p99 %.2f\n", c->name().c_str(),
                  qvMedian / percentile(c->samplesUs, 0.5), qvP99 / percentile(c->samplesUs, 0.99));
    }
  }

  clients.clear();
  daemons.clear();
  run("tmux -L " + tmuxSock + " kill-server");
  agent.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
