// The process entry: runs the command line and turns its result into the
// exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = quillvex::cli::run(args);
  if (!result) {
    std::fprintf(stderr, "error: %s\n", result.error().text().c_str());
    return 1;
  }
  return 0;
}
