// The `list` command as the user runs it, against `tmux ls`, in one run.
//
// Each sample is a whole process: start the built program, connect to the
// agent's socket, send the request, read the answer, print the table, exit.
// The agent is served from this process (a session manager with three
// /bin/sh sessions and the control server on a private socket); tmux runs a
// server of its own on a private socket with three sessions as well. The two
// commands take turns, sample by sample.
//
//   localipc_list_bench [SAMPLES]     (default 300 per command)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "localipc/server.h"
#include "session/manager.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs argv with its output thrown away; returns the wall time in
// microseconds, or -1 when it failed.
double timeCommand(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? us : -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

std::string which(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string dir = (std::filesystem::temp_directory_path() / "qv-list-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  quillvex::base::Logger logger(2, quillvex::base::Level::Warn);
  quillvex::session::Manager mgr(logger, 256 * 1024, std::chrono::days{7});
  quillvex::localipc::Server server(mgr, logger, nullptr);
  if (auto r = server.Start(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < 3; ++i) {
    auto id = quillvex::localipc::newSessionID();
    if (!id || !mgr.StartSession(*id, "/bin/sh", 0, 0)) {
      std::fprintf(stderr, "could not start a session\n");
      return 1;
    }
  }

  const std::string tmux = which("tmux");
  const std::string tmuxSock = dir + "/tmux.sock";
  if (!tmux.empty()) {
    for (int i = 0; i < 3; ++i) {
      std::string cmd =
          tmux + " -S " + tmuxSock + " new-session -d -s s" + std::to_string(i) + " /bin/sh";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "tmux new-session failed\n");
    }
  } else {
    std::fprintf(stderr, "tmux not found: only quillvex list is timed\n");
  }

  const std::vector<std::string> ours = {QUILLVEX_BIN, "list"};
  const std::vector<std::string> theirs = {tmux, "-S", tmuxSock, "ls"};
  // Warm the page cache for both programs.
  for (int i = 0; i < 5; ++i) {
    timeCommand(ours);
    if (!tmux.empty()) timeCommand(theirs);
  }
  std::vector<double> a, b;
  for (int i = 0; i < samples; ++i) {
    double us = timeCommand(ours);
    if (us < 0) {
      std::fprintf(stderr, "quillvex list failed\n");
      return 1;
    }
    a.push_back(us);
    if (!tmux.empty()) {
      double t = timeCommand(theirs);
      if (t >= 0) b.push_back(t);
    }
  }
  std::printf("quillvex list: median %.0f us, p90 %.0f us (%d samples)\n", percentile(a, 0.5),
              percentile(a, 0.9), samples);
  if (!b.empty()) {
    std::printf("tmux ls:       median %.0f us, p90 %.0f us (%zu samples)\n", percentile(b, 0.5),
                percentile(b, 0.9), b.size());
    std::printf("ratio quillvex/tmux (median): %.2f (target <= 1.00)\n",
                percentile(a, 0.5) / percentile(b, 0.5));
    std::system((tmux + " -S " + tmuxSock + " kill-server >/dev/null 2>&1").c_str());
  }
  mgr.CloseAll();
  server.Close();
  std::filesystem::remove_all(dir);
  return 0;
}
