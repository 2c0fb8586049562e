// Helpers of the whole-process benchmarks: starting and ending child
// processes, a private folder, and what /proc says about a process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

// Set by SIGINT, SIGTERM or SIGHUP once catchStopSignals() ran: every wait
// gives up.
inline volatile std::sig_atomic_t stopRequested = 0;
inline bool stopping() {
  return stopRequested != 0;
}
inline void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopRequested = 1; };  // no SA_RESTART
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

// The program the benchmark runs: the one built beside it, or the one
// QUILLVEX_BENCH_PROGRAM names (to measure another build, an older one say,
// with the same benchmark).
inline std::string programUnderTest() {
  const char* p = std::getenv("QUILLVEX_BENCH_PROGRAM");
  return p != nullptr && *p != '\0' ? p : QUILLVEX_BIN;
}

// Starts argv[0] (a full path) with `env`. With tty >= 0 the child makes
// that PTY subordinate its controlling terminal and standard descriptors;
// otherwise it gets a session of its own, /dev/null as input and `out` (or
// /dev/null) as output. Either way it is killed when this process dies.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int tty = -1, int out = -1) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  if (tty >= 0) {
    if (::login_tty(tty) != 0) ::_exit(126);
  } else {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    ::dup2(null, 2);
  }
  ::execve(a[0], a.data(), e.data());
  ::_exit(127);
}

// Waits up to `timeout` for pid; true when it was reaped.
inline bool reap(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status != nullptr) *status = st;
      return r == pid;
    }
    if (Clock::now() >= end) return false;
    ::usleep(5000);
  }
}

// Ends pid and its process group: SIGTERM (skipped when `gentle` is off),
// then SIGKILL after a grace period; always reaps it.
inline void endProcess(pid_t pid, bool gentle = true) {
  if (pid <= 0) return;
  if (gentle) {
    ::kill(pid, SIGTERM);
    if (reap(pid, std::chrono::seconds(5))) {
      ::kill(-pid, SIGKILL);
      return;
    }
  }
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  reap(pid, std::chrono::seconds(5));
}

// Runs a short command with its output thrown away; its exit status, or -1
// when it could not run or was still running after `timeout` (then killed).
inline int runWait(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const pid_t pid = spawn(argv, env);
  if (pid < 0) return -1;
  int st = 0;
  if (!reap(pid, timeout, &st)) {
    endProcess(pid, false);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// This process's environment with `set` put in (replacing what was there)
// and every variable that starts with one of `dropped` ("NAME=") left out.
inline std::vector<std::string> environment(
    const std::vector<std::pair<std::string, std::string>>& set,
    const std::vector<std::string_view>& dropped = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s = *e;
    bool drop = false;
    for (const auto& d : dropped) drop = drop || s.starts_with(d);
    for (const auto& kv : set) drop = drop || s.starts_with(kv.first + "=");
    if (!drop) env.push_back(s);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

inline bool waitForPath(const std::string& path, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= end || stopping()) return false;
    ::usleep(10000);
  }
  return true;
}

// A private folder, removed with everything in it on the way out.
struct TempDir {
  std::string path;
  explicit TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// CPU time (user and system, all threads) of a live process, in seconds,
// from /proc/PID/stat; -1 when it cannot be read. Clock-tick resolution.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = s.rfind(')');
  if (paren == std::string::npos) return -1;
  // Fields after the name: state is field 3; utime and stime are 14 and 15.
  const char* p = s.c_str() + paren + 2;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU time (user and system) of this process so far, in seconds.
inline double selfCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Options of the form "--name N" or "--name=N". A number takes a whole
// value in [1, max]; a text, any value.
struct NumberOption {
  std::string_view name;
  std::variant<int*, long long*> value;
  long long max = 1000000;
};
struct TextOption {
  std::string_view name;
  std::string* value;
};
// Parses argv[1..] into the options named; false on a name not listed, a
// missing value or a number out of its range.
inline bool parseOptions(int argc, char** argv, const std::vector<NumberOption>& numbers,
                         const std::vector<TextOption>& texts = {}) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i], v;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      v = a.substr(eq + 1);
      a.resize(eq);
    } else if (i + 1 < argc) {
      v = argv[++i];
    } else {
      return false;
    }
    bool known = false;
    for (const auto& t : texts) {
      if (a != t.name) continue;
      *t.value = v;
      known = true;
    }
    for (const auto& n : numbers) {
      if (a != n.name) continue;
      char* end = nullptr;
      const long long x = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || x <= 0 || x > n.max) return false;
      std::visit([x](auto* to) { *to = static_cast<std::remove_pointer_t<decltype(to)>>(x); },
                 n.value);
      known = true;
    }
    if (!known) return false;
  }
  return true;
}

// A numeric field of /proc/PID/status ("Threads", "VmRSS" in kB), or -1.
inline long long statusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// A field of /proc/PID/smaps_rollup ("Pss", "Rss", in kB), or -1.
inline long long smapsRollupField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::atoll(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

// The one-minute load average, for the record.
inline std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace bench
