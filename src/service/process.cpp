#include "service/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.h"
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

// Reads fd to its end, appending to out, until `deadline` when given.
// Errors: "read output: ...", or "timed out" once the deadline passed.
base::Result<> readAll(int fd, std::string& out,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
  char buf[4096];
  for (;;) {
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::fail("timed out");
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return {};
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

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

base::Result<Completed> runCapture(std::string_view program, std::span<const std::string> args,
                                   Capture capture,
                                   std::optional<std::chrono::milliseconds> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;
  // A name with a slash is run as it is; the exec says what is wrong with it.
  std::string path(program);
  if (path.find('/') == std::string::npos) {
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
  const int errW = capture == Capture::StdoutAndStderr ? outW : nullFd;
  auto pid = base::spawn(
      path, argv, base::processEnv(),
      [nullFd, outW, errW]() -> int {
        if (::dup2(nullFd, 0) < 0 || ::dup2(outW, 1) < 0 || ::dup2(errW, 2) < 0) return errno;
        return 0;
      },
      "exec " + path);
  out->second.reset();
  devNull->reset();
  if (!pid) return base::fail(pid.error());

  Completed done;
  auto read = readAll(out->first.get(), done.output, deadline);
  if (!read && deadline && std::chrono::steady_clock::now() >= *deadline) {
    ::kill(*pid, SIGKILL);
    waitFor(*pid);
    return base::fail("did not finish within " + limitText(*limit));
  }
  done.waitStatus = waitFor(*pid);
  if (!read) return base::fail(read.error());
  return done;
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
