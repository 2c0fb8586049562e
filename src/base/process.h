// Starting programs: finding them on a search path, and the one fork/exec
// path of the process.
//
// spawn() prepares everything the child needs before it forks (the child of
// a process with threads may not allocate: another thread may have held the
// allocator's lock at the fork) and blocks every signal across the fork, so
// that no handler of this process runs in the child. The child then, using
// async-signal-safe calls only, restores the default disposition of every
// signal and an empty signal mask (what this process ignores or handles is
// not the program's), runs the caller's setup hook (a new session and
// controlling terminal, redirections of its standard descriptors, ...),
// marks every descriptor above 2 close-on-exec (so that none the rest of the
// process forgot to mark reaches the program), and executes the program.
// A failure of the setup hook or of the exec reaches the parent as an errno
// through a close-on-exec pipe; spawn() returns once the program runs, or after the
// failed child has been reaped.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace quillvex::base {

// The program `name` names: `name` itself when it holds a slash (checked to
// be an executable regular file), else the first executable regular file of
// that name in the absolute folders of `pathVar` (a PATH value: folders
// separated by ':'). Empty and relative entries are skipped: they would
// resolve against the working folder. Errors read
// `exec: "<name>": executable file not found in $PATH` or, for a name with a
// slash, `exec: "<name>": <system error>`.
Result<std::string> lookPath(std::string_view name, std::string_view pathVar);

// The process's own environment, as NAME=value entries.
std::vector<std::string> processEnv();

// `fd` moved to a number above 2 (close-on-exec) when it is 0, 1 or 2, so
// that a child's dup2() onto its standard descriptors never overwrites one it
// still has to copy. Errors read "fcntl: <system error>".
Result<UniqueFd> aboveStdio(UniqueFd fd);

// A pipe, read end first, both ends close-on-exec and above 2. Errors read
// "pipe: ..." or "fcntl: ...".
Result<std::pair<UniqueFd, UniqueFd>> makePipe();

// The caller's part of the child's set-up. Runs in the child
// between fork and exec: async-signal-safe calls only, no allocation, no
// exception. Returns 0, or the errno of the step that failed (the program is
// then not executed and spawn() fails with that errno). Any state it needs
// is captured before the fork.
using ChildSetup = std::function<int()>;

// Starts the program at `path` (as lookPath() found it) with `argv` (argv[0]
// included) and the environment `env` (NAME=value entries), running `setup`
// (may be empty) in the child; returns the child's process id. With
// `programFd` (above 2) the file open at that descriptor is executed instead and
// `path` only names it: what runs is the file that was opened, whatever is at
// the path by then. That descriptor stays open in the program, since the
// interpreter of a script ("#!") reads the script through it. Errors: "pipe:
// ...", "fork: ...", and "<execContext>: <system error>" when the setup or
// the exec failed, with `execContext` `exec: "<path>"` when left empty.
Result<pid_t> spawn(const std::string& path, std::span<const std::string> argv,
                    std::span<const std::string> env, const ChildSetup& setup,
                    std::string_view execContext = {}, int programFd = -1);

}  // namespace quillvex::base
