// The process entry: runs the command line and turns its result into the
// exit status.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  // First, so that no child ever sees it: what an earlier image of the agent
  // handed over to this one.
  quillvex::cli::takeHandover();
  // A peer or log reader that went away must show up as a write error, not end
  // the agent: sessions outlive their viewers. Child processes get the default
  // disposition back before they run.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  auto result = quillvex::cli::run(args);
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
