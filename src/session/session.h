// One terminal session: a login shell on its own pseudo-terminal, its
// scrollback and its subscribers. Sessions are made and driven by the
// Manager (session/manager.h); this header gives the read-only view.
//
// Lock order (whole module): Manager::mu_, then Session::mu_, then the ring's
// lock. Session::inputMu_ and Session::doneMu_ are leaves: nothing else is
// taken while one of them is held. No callback and no subscriber operation but
// ID() runs under any of these locks.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/timer.h"
#include "session/ring_buffer.h"
#include "session/subscriber.h"

namespace quillvex::session {

class Manager;

// A plain snapshot of a session, as the hooks receive it and ListSessions
// returns it.
struct SessionInfo {
  std::string id;     // the session id, whole
  std::string shell;  // the shell program started
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  base::Time createdAt;  // when the shell started (local zone)
  int subscribers = 0;   // subscribers attached when the snapshot was taken
};

// The short form of a session id used in log records and some messages: the
// first 8 bytes, or the whole id when it is shorter.
std::string_view shortID(std::string_view id);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A snapshot taken under the session's lock.
  SessionInfo Info() const;

  const std::string& ID() const { return id_; }
  const std::string& Shell() const { return shell_; }
  const base::Time& CreatedAt() const { return createdAt_; }
  // The shell's process id (it may have ended and been reaped since).
  pid_t pid() const { return pid_; }

  // Waits until the session's read loop has ended ("done"), at most
  // `timeout`; true when it has.
  bool WaitDone(std::chrono::milliseconds timeout) const;

 private:
  friend class Manager;
  struct Private {};  // lets only the Manager construct sessions

 public:
  Session(Private, std::string id, std::string shell, base::Time createdAt, std::uint64_t seq,
          int ptmx, pid_t pid, int wakeFd, std::size_t scrollbackSize, std::uint16_t cols,
          std::uint16_t rows);

 private:
  // One attached subscriber. While `replay` is set, the subscriber's replay
  // is still being written by AddSubscriber's thread, and live chunks for it
  // are queued there (in order) instead of being written by the read thread.
  struct ReplayQueue {
    std::vector<std::vector<std::uint8_t>> chunks;
  };
  struct Attachment {
    std::shared_ptr<Subscriber> sub;
    std::shared_ptr<ReplayQueue> replay;
  };
  struct WinSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
  };

  // Set before the session is registered, never changed; read without a lock.
  const std::string id_;
  const std::string shell_;
  const base::Time createdAt_;
  const std::uint64_t seq_;  // creation order, breaks ties of createdAt_
  const pid_t pid_;          // the shell; signalled only while !reaped_
  const int wakeFd_;         // eventfd that wakes the read thread; closed by ~Session
  RingBuffer scrollback_;    // internally locked

  // Guarded by doneMu_ (leaf lock): the read loop has ended.
  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false;

  // Guarded by inputMu_ (leaf lock): input waiting for the terminal to take
  // it, written by the read thread as the terminal accepts it.
  std::mutex inputMu_;
  std::vector<std::uint8_t> input_;
  std::size_t inputOff_ = 0;    // bytes of input_ already written
  bool inputDropping_ = false;  // an overflow episode is under way
  bool inputClosed_ = false;    // the read loop has ended: input is lost

  // Set by the manager when it is destroyed: the read loop ends at once.
  std::atomic<bool> stopping_{false};

  // Guarded by mu_.
  mutable std::mutex mu_;
  // Controller side of the PTY; -1 once closed (end of session). Also used
  // for input under inputMu_ while inputClosed_ is false: it is closed only
  // after inputClosed_ has been set.
  int ptmx_;
  std::uint16_t cols_;
  std::uint16_t rows_;
  std::map<std::string, Attachment> subscribers_;
  std::map<std::string, WinSize> subSizes_;  // only sizes with both dimensions non-zero
  base::Timer resizeTimer_;
  base::Timer graceTimer_;      // armed only while subscribers_ is empty
  std::uint64_t graceGen_ = 0;  // changes whenever graceTimer_ is armed or stopped
  bool closed_ = false;
  bool reaped_ = false;  // the shell has been waited for; pid_ must not be signalled

  SessionInfo infoLocked() const;
};

}  // namespace quillvex::session
