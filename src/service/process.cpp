#include "service/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/process.h"

namespace quillvex::service {
namespace {

// PATH, or the system's default path when PATH is unset.
std::string searchPath() {
  if (const char* p = std::getenv("PATH")) return p;
  std::string path(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (!path.empty()) ::confstr(_CS_PATH, path.data(), path.size());
  if (!path.empty() && path.back() == '\0') path.pop_back();
  return path;
}

using Clock = std::chrono::steady_clock;

// What ended the reading of a child's output.
enum class ReadEnd { End, Deadline, TooMuch };

// Reads fd to its end, appending to out; stops at `deadline` when given and
// before out would hold more than `max` bytes when given. Errors: "poll
// output: ...", "read output: ...".
base::Result<ReadEnd> readAll(int fd, std::string& out, std::optional<Clock::time_point> deadline,
                              std::optional<std::size_t> max) {
  char buf[4096];
  for (;;) {
    if (deadline) {
      if (Clock::now() >= *deadline) return ReadEnd::Deadline;
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, base::pollTimeout(*deadline));
      if (ready < 0 && errno != EINTR) return base::fail(base::Error::sys("poll output", errno));
      if (ready <= 0) continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (max && out.size() + static_cast<std::size_t>(n) > *max) return ReadEnd::TooMuch;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return ReadEnd::End;
    } else if (errno != EINTR) {
      return base::fail(base::Error::sys("read output", errno));
    }
  }
}

// "5s", or "300ms" for a limit that is no whole number of seconds.
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// Waits for the child `pid` to end and reaps it; its wait status. With a
// `deadline`, nullopt when it still runs then (it is not reaped).
std::optional<int> waitFor(pid_t pid, std::optional<Clock::time_point> deadline = std::nullopt) {
  int status = 0;
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }
  // Readable once the child has ended; without it the wait polls.
  base::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;  // not a child (any more): nothing to reap
    if (Clock::now() >= *deadline) return std::nullopt;
    if (ended) {
      pollfd p{ended.get(), POLLIN, 0};
      ::poll(&p, 1, base::pollTimeout(*deadline));
    } else {
      ::poll(nullptr, 0, std::min(base::pollTimeout(*deadline), 10));
    }
  }
}

}  // namespace

base::Result<Completed> runCapture(std::string_view program, std::span<const std::string> args,
                                   const RunOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (options.limit) deadline = Clock::now() + *options.limit;
  // A bounded program gets a process group of its own, so that the kill
  // reaches whatever it started.
  const bool ownGroup = options.limit.has_value() || options.maxOutput.has_value();
  // A name with a slash is run as it is; the exec says what is wrong with it.
  std::string path(program);
  if (options.programFd < 0 && path.find('/') == std::string::npos) {
    auto found = base::lookPath(program, searchPath());
    if (!found) return base::fail("exec " + path + ": executable file not found in $PATH");
    path = std::move(*found);
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());

  base::UniqueFd nullRaw(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullRaw) return base::fail(base::Error::sys("open /dev/null", errno));
  auto devNull = base::aboveStdio(std::move(nullRaw));
  if (!devNull) return base::fail(devNull.error());
  auto out = base::makePipe();
  if (!out) return base::fail(out.error());

  const int nullFd = devNull->get();
  const int outW = out->second.get();
  const int errW = options.capture == Capture::StdoutAndStderr ? outW : nullFd;
  auto pid = base::spawn(
      path, argv, base::processEnv(),
      [nullFd, outW, errW, ownGroup]() -> int {
        if (ownGroup && ::setpgid(0, 0) != 0) return errno;
        if (::dup2(nullFd, 0) < 0 || ::dup2(outW, 1) < 0 || ::dup2(errW, 2) < 0) return errno;
        return 0;
      },
      "exec " + path, options.programFd);
  out->second.reset();
  devNull->reset();
  if (!pid) return base::fail(pid.error());

  // Kills the program (with its group) and reaps it; the failure `why`.
  auto killed = [&](std::string why) -> base::Result<Completed> {
    ::kill(ownGroup ? -*pid : *pid, SIGKILL);
    waitFor(*pid);
    return base::fail(std::move(why));
  };
  Completed done;
  auto read = readAll(out->first.get(), done.output, deadline, options.maxOutput);
  out->first.reset();
  if (!read) {
    if (ownGroup) return killed(read.error().text());
    waitFor(*pid);
    return base::fail(read.error());
  }
  const std::string late =
      options.limit ? "did not finish within " + limitText(*options.limit) : "";
  if (*read == ReadEnd::Deadline) return killed(late);
  if (*read == ReadEnd::TooMuch) {
    return killed("printed more than " + std::to_string(*options.maxOutput) + " bytes");
  }
  const auto status = waitFor(*pid, deadline);
  if (!status) return killed(late);
  done.waitStatus = *status;
  return done;
}

base::Result<Completed> runCapture(std::string_view program, std::span<const std::string> args,
                                   Capture capture,
                                   std::optional<std::chrono::milliseconds> limit) {
  return runCapture(program, args, RunOptions{.capture = capture, .limit = limit});
}

std::optional<base::Error> exitError(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return std::nullopt;
    return base::Error("exit status " + std::to_string(WEXITSTATUS(waitStatus)));
  }
  if (WIFSIGNALED(waitStatus)) {
    const char* descr = ::sigdescr_np(WTERMSIG(waitStatus));
    std::string text = descr ? descr : std::to_string(WTERMSIG(waitStatus));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return base::Error("signal: " + text);
  }
  return base::Error("wait status " + std::to_string(waitStatus));
}

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(kSpace);
  return text.substr(b, e - b + 1);
}

}  // namespace quillvex::service
