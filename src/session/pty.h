// Starting a program on a new pseudo-terminal, and what a session's shell is
// given: its path and its environment. Internal to the session module.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"

namespace quillvex::session {

// The environment of the shell of session `id`: `env` (NAME=value entries, in
// order), TERM=xterm-256color when TERM is unset, empty or "dumb",
// COLORTERM=truecolor when COLORTERM is unset or empty, and
// QUILLVEX_SESSION=`id` (kSessionIDVariable) in place of any inherited one. A
// name given twice keeps its later value only, so the shell never sees two
// entries of one name.
std::vector<std::string> sessionEnv(const std::vector<std::string>& env, std::string_view id);

// A program started on a new PTY: the controller side (non-blocking,
// close-on-exec) and the child's process id.
struct PtyProcess {
  base::UniqueFd ptmx;
  pid_t pid = -1;
};

// Opens a PTY pair, sets its window size, and starts `path` with `argv` and
// `env` as the leader of a new process session whose controlling terminal is
// the PTY (standard input, output and error on its terminal side), with
// default signal dispositions, an empty signal mask and no other inherited
// descriptor. With a non-empty `workDir` the program starts in that folder,
// or in this process's own when the folder cannot be entered (it was removed
// meanwhile, it is not searchable). A failure of the program's exec is
// reported here, after the child has been reaped; nothing is left open.
base::Result<PtyProcess> startOnPty(const std::string& path, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env, std::uint16_t cols,
                                    std::uint16_t rows, const std::string& workDir = {});

}  // namespace quillvex::session
