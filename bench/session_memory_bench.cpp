// Memory of idle sessions: the growth of this process's resident set per
// session (the shells are other processes and do not count) when N sessions
// have started, printed their prompt and sit without subscribers, each with
// its 7-day grace timer armed. Also counts threads per session, to show that
// armed timers cost none.
//
//   session_memory_bench [N...]     (default 100 1000)
//
// Target: below 48 KiB per idle session; one thread per session.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/timer.h"
#include "session/manager.h"

using namespace quillvex;
using namespace std::chrono_literals;

namespace {

// Resident set of this process in bytes.
long rssBytes() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int threadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Waits until the resident set has not changed for a second (every shell
// has printed its prompt into its session), at most 60 s.
long settledRss() {
  long last = rssBytes();
  auto stableSince = std::chrono::steady_clock::now();
  auto deadline = stableSince + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    long now = rssBytes();
    if (now != last) {
      last = now;
      stableSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stableSince >= 1s) {
      break;
    }
  }
  return last;
}

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

// Starts n sessions, measures, and ends them again.
void measure(session::Manager& m, Ended& ended, int n, bool report) {
  int endedBefore;
  {
    std::lock_guard lk(ended.mu);
    endedBefore = ended.count;
  }
  long rss0 = settledRss();
  int threads0 = threadCount();
  for (int i = 0; i < n; ++i) {
    auto s = m.startSession("idle-" + std::to_string(i), "/bin/sh", 0, 0);
    if (!s) {
      std::fprintf(stderr, "session %d: %s\n", i, s.error().text().c_str());
      std::exit(1);
    }
  }
  long rss1 = settledRss();
  int threads1 = threadCount();
  if (report) {
    double kib = static_cast<double>(rss1 - rss0) / 1024.0 / n;
    std::printf(
        "%5d idle sessions: %6.1f KiB/session   %.2f threads/session   "
        "timer pool threads: %zu   %s\n",
        n, kib, static_cast<double>(threads1 - threads0) / n,
        base::TimerQueue::process().workerCount(), kib < 48 ? "ok" : "ABOVE TARGET");
  }
  m.closeAll();
  std::unique_lock lk(ended.mu);
  ended.cv.wait(lk, [&] { return ended.count == endedBefore + n; });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000};

  // Each session holds two descriptors (the PTY and its wake-up eventfd).
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  base::Logger logger([](std::string_view) {}, base::Level::Warn);
  Ended ended;
  session::Manager::Hooks hooks;
  hooks.onClosed = [&](const std::string&, int) {
    std::lock_guard lk(ended.mu);
    ++ended.count;
    ended.cv.notify_all();
  };
  session::Manager m(logger, 256 * 1024, std::chrono::days(7), std::move(hooks));

  // Warm-up: code pages, allocator arenas and cached thread stacks that any
  // first session pays for once are not charged to the measured ones.
  measure(m, ended, 4, false);
  for (int n : counts) measure(m, ended, n, true);
  return 0;
}
