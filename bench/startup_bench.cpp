// Start-up of a short command as a whole process: `quillvex version` against
// `tmux -V` in the same run, the two taking turns sample by sample.
//
//   startup_bench [SAMPLES]     (default 500 per command)
#include <cstdlib>
#include <string>
#include <vector>

#include "process_timing.h"

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::atoi(argv[1]) : 500;
  const std::string tmux = bench::which("tmux");
  std::vector<std::string> theirs;
  if (!tmux.empty()) theirs = {tmux, "-V"};
  return bench::compareCommands("quillvex version", {QUILLVEX_BIN, "version"}, "tmux -V", theirs,
                                samples)
             ? 0
             : 1;
}
