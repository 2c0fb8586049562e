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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/control_requests.h"
#include "agent_loop.h"
#include "base/log.h"
#include "process_timing.h"
#include "session/manager.h"

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 300;
  std::string dir = (std::filesystem::temp_directory_path() / "qv-list-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  quillvex::base::Logger logger(2, quillvex::base::Level::Warn);
  bench::AgentLoop agent(logger, std::chrono::days{7});
  if (auto r = agent.start(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
    return 1;
  }
  for (int i = 0; i < 3; ++i) {
    auto id = quillvex::agent::newSessionID();
    if (!id ||
        !agent.call([&] { return agent.mgr.startSession(*id, "/bin/sh", 0, 0).has_value(); })) {
      std::fprintf(stderr, "could not start a session\n");
      return 1;
    }
  }

  const std::string tmux = bench::which("tmux");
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
  std::vector<std::string> theirs;
  if (!tmux.empty()) theirs = {tmux, "-S", tmuxSock, "ls"};
  const bool ok = bench::compareCommands("quillvex list", ours, "tmux ls", theirs, samples);
  if (!tmux.empty())
    std::system((tmux + " -S " + tmuxSock + " kill-server >/dev/null 2>&1").c_str());
  agent.stop();
  std::filesystem::remove_all(dir);
  return ok ? 0 : 1;
}
