// Test harness for the attach client: the built program runs on the
// subordinate side of a real PTY while the test holds the controlling side,
// sets the window size, types keys and reads the screen bytes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "support/testenv.h"

namespace quillvex::testing {

// True when two terminal settings are the same in every field the attach
// client may change.
inline bool sameTermios(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

class PtyProgram {
 public:
  // Starts `argv` (argv[0] the program) with environment `env` on a new PTY
  // of cols x rows, as session leader with the PTY as controlling terminal,
  // in the folder `cwd` (empty: this process's).
  PtyProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             unsigned short cols = 80, unsigned short rows = 24, const std::string& cwd = {}) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Taken before the program can touch the terminal.
    ::tcgetattr(master_, &initial_);
    pid_ = ::fork();
    if (pid_ == 0) {
      // New session with the PTY as controlling terminal and 0, 1, 2.
      if (login_tty(slave) != 0) ::_exit(126);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(slave);
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      return;
    }
    reader_ = std::thread([this] { readLoop(); });
  }

  ~PtyProgram() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }

  PtyProgram(const PtyProgram&) = delete;
  PtyProgram& operator=(const PtyProgram&) = delete;

  pid_t pid() const { return pid_; }
  int master() const { return master_; }
  // The terminal settings right after the start, before the program ran.
  const termios& initialTermios() const { return initial_; }
  termios currentTermios() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }

  // Types `keys` in one write.
  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  void setSize(unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }

  // Everything the program has written to the terminal so far.
  std::string screen() {
    std::lock_guard lock(mu_);
    return screen_;
  }

  // Waits until the screen holds `text` at or after byte `from`; returns the
  // position just after it, or npos on timeout (and fails the test).
  std::size_t waitFor(std::string_view text, std::size_t from = 0,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    std::size_t at = std::string::npos;
    cv_.wait_for(lock, timeout, [&] {
      at = from <= screen_.size() ? screen_.find(text, from) : std::string::npos;
      return at != std::string::npos;
    });
    if (at == std::string::npos) {
      ADD_FAILURE() << "screen never showed " << ::testing::PrintToString(std::string(text))
                    << "; screen: " << ::testing::PrintToString(screen_);
      return at;
    }
    return at + text.size();
  }

  // Waits for the program to end; returns its exit status, or -signal when
  // a signal ended it, or -1000 on timeout.
  int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int st = 0;
    const bool ended = waitUntil(
        [&] {
          pid_t r = ::waitpid(pid_, &st, WNOHANG);
          return r == pid_;
        },
        timeout);
    if (!ended) {
      ADD_FAILURE() << "program did not exit; screen: " << ::testing::PrintToString(screen());
      return -1000;
    }
    exited_ = true;
    // Output written just before the end is still in the PTY's buffer.
    waitUntil([&] { return drained_.load(); }, std::chrono::seconds(2));
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return -WTERMSIG(st);
    return -1;
  }

 private:
  void readLoop() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r <= 0) {
        if (exited_) drained_ = true;
        continue;
      }
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        // EIO: every subordinate descriptor is closed (the program ended).
        drained_ = true;
        if (exited_ || stop_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      std::lock_guard lock(mu_);
      screen_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  termios initial_{};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> drained_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::string screen_;  // guarded by mu_
};

// A stand-in agent's side of the list request that `attach` makes before it
// attaches: reads the request, answers with one session (`id`, cols x rows,
// watched by `subscribers` viewers) and closes the connection. False when no
// request came.
inline bool answerList(localipc::Conn& conn, const std::string& id, int cols, int rows,
                       int subscribers = 0) {
  localipc::JsonReader r(conn);
  const bool asked = r.next().has_value();
  if (asked) {
    (void)conn.writeAll(
        R"({"ok":true,"sessions":[{"id":")" + id + R"(","shell":"/bin/sh","cols":)" +
        std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
        R"(,"created_at":"2024-05-01T10:00:00Z","subscribers":)" + std::to_string(subscribers) +
        "}]}"
        "\n");
  }
  conn.close();
  return asked;
}

}  // namespace quillvex::testing
