// Running a helper program to completion and capturing what it prints.
//
// The program is started with base::spawn from an argument array, never
// through a shell, so no argument can change what is run. It inherits the
// environment, gets /dev/null as standard input, default signal handling and
// no descriptor of the agent's beyond its standard ones.
//
// Thread safety: every function may be called from any thread; the child
// runs only async-signal-safe calls between fork and exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::service {

// Which of the child's output streams reach the captured text.
enum class Capture {
  // Standard output and standard error through one pipe, so the text keeps
  // the order in which the child wrote them.
  StdoutAndStderr,
  // Standard output only; standard error goes to /dev/null.
  StdoutOnly,
};

// A program that ran and ended.
struct Completed {
  int waitStatus = 0;  // as waitpid(2) reports it
  std::string output;  // everything captured, in the order written
};

// How a program is run and how far it is waited for.
struct RunOptions {
  Capture capture = Capture::StdoutAndStderr;
  // The program's whole life, from its start until it has ended and its
  // output is read: past it the program is killed and the call fails with
  // "did not finish within 5s" (or "...300ms").
  std::optional<std::chrono::milliseconds> limit;
  // The most output taken: a program that prints more is killed and the call
  // fails with "printed more than N bytes".
  std::optional<std::size_t> maxOutput;
  // When >= 0 (and above 2), the program file open at this descriptor is
  // run, not the file `program` names at that moment (see base::spawn);
  // `program` is then its argv[0] and its name in errors.
  int programFd = -1;
};

// Runs `program` with `args` (argv[1..]) and waits for it. A name without a
// slash is looked up in PATH: only absolute folders are searched (an empty or
// relative entry would run whatever lies in the current folder); with PATH
// unset the system's default path is used. Fails when the program could not
// be started (not found, not executable, no pipe or process) or went past a
// bound of `options`. With a bound the program runs in a process group of its
// own, and a program killed for a bound is killed with every process of that
// group still there; every program run is reaped before the call returns.
base::Result<Completed> runCapture(std::string_view program, std::span<const std::string> args,
                                   const RunOptions& options);

// The same with only a time limit (see RunOptions::limit).
base::Result<Completed> runCapture(std::string_view program, std::span<const std::string> args,
                                   Capture capture,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

// The error a wait status stands for: none for exit status 0, "exit status N"
// for another exit status, "signal: NAME" for a child killed by a signal.
std::optional<base::Error> exitError(int waitStatus);

// Text with leading and trailing ASCII white space removed.
std::string_view trimSpace(std::string_view text);

}  // namespace quillvex::service
