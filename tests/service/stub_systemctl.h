// A stand-in `systemctl` for tests: a shell script in a private folder, put
// first on PATH, that appends each run's arguments as one line to a log and
// answers per subcommand (the word after --user) as the test set it up.
// Header-only so that every test program that runs the service commands can
// use it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/testenv.h"

namespace quillvex::testing {

class StubSystemctl {
 public:
  StubSystemctl() {
    ::mkdir(dir_.file("bin").c_str(), 0755);
    writeFile(dir_.file("bin/systemctl"), kScript, 0755);
  }

  // The folder that holds the script, to put first on PATH.
  std::string binDir() const { return dir_.file("bin"); }
  // A PATH value with the stand-in first, then this process's PATH.
  std::string pathValue() const {
    const char* path = std::getenv("PATH");
    return binDir() + ":" + (path ? path : "/usr/bin:/bin");
  }

  // `systemctl --user <sub> ...` prints `out` and `err` and exits with `status`.
  void answer(const std::string& sub, int status, const std::string& out = "",
              const std::string& err = "") const {
    writeFile(dir_.file(sub + ".status"), std::to_string(status) + "\n");
    writeFile(dir_.file(sub + ".out"), out);
    writeFile(dir_.file(sub + ".err"), err);
  }
  // `systemctl --user <sub> ...` runs the shell snippet `body` instead.
  void script(const std::string& sub, const std::string& body) const {
    writeFile(dir_.file(sub + ".sh"), body);
  }

  // Every run's arguments, one entry a run, joined by blanks ("--user start quillvex").
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir_.file("calls.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static constexpr const char* kScript =
      "#!/bin/sh\n"
      "d=$(dirname \"$0\")/..\n"
      "printf '%s\\n' \"$*\" >> \"$d/calls.log\"\n"
      "sub=$2\n"
      "if [ -f \"$d/$sub.sh\" ]; then . \"$d/$sub.sh\"; fi\n"
      "if [ -f \"$d/$sub.out\" ]; then cat \"$d/$sub.out\"; fi\n"
      "if [ -f \"$d/$sub.err\" ]; then cat \"$d/$sub.err\" >&2; fi\n"
      "if [ -f \"$d/$sub.status\" ]; then exit \"$(cat \"$d/$sub.status\")\"; fi\n"
      "exit 0\n";

  TempDir dir_;
};

}  // namespace quillvex::testing
