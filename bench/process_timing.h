// Timing whole processes for the start-up benchmarks: each sample starts a
// program, waits for it to exit and takes the wall time.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

// Runs argv with its output thrown away; returns the wall time in
// microseconds, or -1 when it failed.
inline double timeCommand(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? us : -1;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

inline double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

// The path of a program in the usual places, or empty.
inline std::string which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Times `ours` against `theirs` (skipped when empty), the two taking turns
// sample by sample after a warm-up, and prints medians, 90th percentiles and
// the ratio of the medians. Returns false when `ours` failed.
inline bool compareCommands(const std::string& ourName, const std::vector<std::string>& ours,
                            const std::string& theirName, const std::vector<std::string>& theirs,
                            int samples) {
  for (int i = 0; i < 5; ++i) {
    timeCommand(ours);
    if (!theirs.empty()) timeCommand(theirs);
  }
  std::vector<double> a, b;
  for (int i = 0; i < samples; ++i) {
    double us = timeCommand(ours);
    if (us < 0) {
      std::fprintf(stderr, "%s failed\n", ourName.c_str());
      return false;
    }
    a.push_back(us);
    if (!theirs.empty()) {
      double t = timeCommand(theirs);
      if (t >= 0) b.push_back(t);
    }
  }
  std::printf("%-16s median %.0f us, p90 %.0f us (%d samples)\n", (ourName + ":").c_str(),
              percentile(a, 0.5), percentile(a, 0.9), samples);
  if (!b.empty()) {
    std::printf("%-16s median %.0f us, p90 %.0f us (%zu samples)\n", (theirName + ":").c_str(),
                percentile(b, 0.5), percentile(b, 0.9), b.size());
    std::printf("ratio (median): %.2f (target <= 1.00)\n", percentile(a, 0.5) / percentile(b, 0.5));
  }
  return true;
}

}  // namespace bench
