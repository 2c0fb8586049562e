// The local control socket: where it lives, its parent folder, and one
// connection on it.
//
// The socket is a Unix-domain stream socket private to the user who runs the
// agent: its folder is created 0700 and the socket file exists with mode 0600
// from the moment it is bound (see Listener::Bind).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace quillvex::localipc {

// File name of the socket inside $XDG_RUNTIME_DIR.
inline constexpr std::string_view kRuntimeSocketName = "quillvex-agent.sock";

// The socket's path, computed from the environment at each call:
// $XDG_RUNTIME_DIR/quillvex-agent.sock when XDG_RUNTIME_DIR is non-empty and
// names an existing directory (symbolic links followed), else
// $HOME/.config/quillvex/agent.sock. Fails with "cannot determine home
// directory: $HOME is not defined" when HOME is needed and unset or empty.
base::Result<std::string> socketPath();

// Creates the folder that holds `socketPath`, and any missing ancestor, with
// mode 0700. Folders that already exist keep their mode.
base::Result<> ensureParentDir(const std::string& socketPath);

// A write that the peer did not take within its time ("write timeout"); test
// for it with base::is.
extern const base::Error kWriteTimeout;
// A read that got nothing before the connection's deadline ("read timeout");
// test for it with base::is.
extern const base::Error kReadTimeout;
// A connect that the listener did not take within its time ("connect
// timeout": its queue of pending connections stayed full).
extern const base::Error kConnectTimeout;

// One connected Unix stream socket, close-on-exec, blocking or not (the
// server's are non-blocking; every operation below behaves the same on both).
//
// Thread safety: read() from one thread at a time, writeAll()/writeAllFor()/
// writeSome() from any thread (callers serialise whole frames with a lock of
// their own), close() from any thread any number of times; setDeadline()
// only while no other thread uses the connection.
//
// close() shuts the socket down in both directions: a read blocked in another
// thread returns end of input, a blocked write fails, and the peer sees the end
// of the stream. The descriptor itself is released only by the destructor, so
// its number cannot be reused while some thread may still use it; share a Conn
// through std::shared_ptr when several threads need it.
class Conn {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes ownership of the connected socket `fd`; `path` is the socket it was
  // dialled at (empty for an accepted connection).
  explicit Conn(int fd, std::string path = {}) : fd_(fd), path_(std::move(path)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Bounds the waits of read() and writeAll() from now on: past `deadline`
  // read() fails with kReadTimeout and writeAll() with kWriteTimeout instead
  // of waiting. Clock::time_point::max() (the default) waits as long as the
  // peer takes.
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Reads what is available, up to `cap` bytes, waiting for at least one.
  // Returns 0 at the end of the stream (also after close()).
  base::Result<std::size_t> read(char* buf, std::size_t cap);

  // Writes all of `data`, waiting as long as the peer takes (or until the
  // deadline). One frame written by one call never interleaves with another
  // caller's frame provided the callers hold a common lock.
  base::Result<> writeAll(std::string_view data);

  // Like writeAll(), but gives up with kWriteTimeout once `timeout` has
  // passed; the stream may then hold part of `data`.
  base::Result<> writeAllFor(std::string_view data, std::chrono::milliseconds timeout);

  // Writes what the socket takes at once, without waiting; returns how many
  // bytes of `data` it took (possibly none).
  base::Result<std::size_t> writeSome(std::string_view data);

  // Shuts the connection down; repeatable from any thread, no effect after
  // the first call.
  void close();
  bool closed() const;

 private:
  // writeAll() with a deadline, and writeAllFor(): gives up with
  // kWriteTimeout at `deadline`.
  base::Result<> writeAllUntil(std::string_view data, Clock::time_point deadline);

  base::UniqueFd fd_;
  const std::string path_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool readShort_ = false;           // used by read() only: its last recv took less than asked
  std::atomic<bool> closed_{false};  // close() has shut the socket down
};

// Connects to the Unix stream socket at `path`. Errors carry the errno of the
// failed step: "dial unix PATH: connect: connection refused". A connect
// waits while the listener's queue of pending connections is full: with a
// `timeout` above zero, at most that long, then it fails wrapping
// kConnectTimeout.
base::Result<std::shared_ptr<Conn>> dialUnix(
    const std::string& path, std::chrono::milliseconds timeout = std::chrono::milliseconds{0});

// A listening Unix stream socket, close-on-exec and non-blocking, removed
// from nothing by itself (the server removes the file). The agent's loop
// accepts on it through its own acceptor (fd(), release()).
class Listener {
 public:
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds a new socket at `path`. The socket file is created with mode 0600:
  // the unbound socket's inode mode is set first, and the kernel gives the file
  // it creates that mode (less the umask). Nobody can connect before listen().
  // Errors read "bind: ..." with the cause.
  static base::Result<std::unique_ptr<Listener>> bind(const std::string& path);

  // Takes over the listening socket `fd` that an earlier image of the
  // program left open: it must be a listening Unix stream socket. It is made
  // close-on-exec and non-blocking again. On error `fd` is left open.
  static base::Result<std::unique_ptr<Listener>> adopt(int fd);

  // Starts accepting connections ("listen: ..." on failure).
  base::Result<> listen();

  // The listening socket, non-blocking; it stays owned by the listener.
  int fd() const { return fd_.get(); }
  // Gives the listening socket up to a new owner (an event loop's acceptor).
  base::UniqueFd release() { return std::move(fd_); }

 private:
  explicit Listener(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

}  // namespace quillvex::localipc
