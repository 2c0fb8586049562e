// Input waiting for a session's terminal: what every viewer types or pastes,
// in arrival order, written as the terminal takes it.
//
// A piece that finds nothing queued ahead of it goes straight into the
// terminal as far as the terminal takes it without waiting, on the caller's
// thread (a keystroke so reaches the shell without waking another thread);
// the rest waits for the session's thread, which flushes it whenever the
// terminal is writable. The queue is bounded: a piece that does not fit is
// dropped whole (half an escape sequence would do more harm than none).
//
// Locks: mu_ is a leaf. The terminal's descriptor is written only under it
// and only until close(), so its owner closes the descriptor after close().
// pending() takes no lock: the session's thread asks it before every wait,
// and a writer that holds mu_ across its write into the terminal (which
// wakes the shell, and may be preempted for it) must not hold that thread
// up.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quillvex::session {

// Input queued for one session that its terminal has not taken yet; input
// that does not fit is dropped (and logged once per overflow episode).
inline constexpr std::size_t kInputQueueLimit = std::size_t{1} << 20;

class InputQueue {
 public:
  // What offer() did with a piece.
  enum class Offer {
    Taken,       // written, queued behind earlier input, or dropped quietly
    WakeWriter,  // queued with nothing ahead of it: the session's thread must flush it
    Overflow,    // dropped, the first drop of an overflow episode: worth a log record
  };

  // `terminal` is the non-blocking controller side of the session's PTY.
  explicit InputQueue(int terminal) : terminal_(terminal) {}

  // Takes a piece of input (any thread). After close() everything is dropped.
  Offer offer(std::span<const std::uint8_t> bytes);
  // Whether input is queued (the session's thread then waits for the
  // terminal to become writable). Input queued after the answer was read
  // comes with Offer::WakeWriter: the session's thread is woken and asks
  // again.
  bool pending() const { return pending_.load(); }
  // Writes queued input as far as the terminal takes it without waiting
  // (the session's thread, when the terminal is writable). An overflow
  // episode ends once the queue has drained.
  void flush();
  // A copy of the input queued and not yet written.
  std::vector<std::uint8_t> queued() const;
  // Queues input written down by an earlier image of the program, before any
  // other (the session's thread has not started).
  void preload(std::vector<std::uint8_t> bytes);
  // No input is written any more and the queue's memory is freed; the
  // terminal's descriptor may be closed once this has returned.
  void close();

 private:
  // Writes into the terminal what it takes without waiting; returns the part
  // it did not take. Input the terminal refuses (its other side is gone) is
  // dropped: the result is then empty. Requires mu_.
  std::span<const std::uint8_t> writeSomeLocked(std::span<const std::uint8_t> bytes);

  const int terminal_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> queue_;   // guarded by mu_
  std::size_t written_ = 0;           // guarded by mu_: bytes of queue_ already written
  bool dropping_ = false;             // guarded by mu_: an overflow episode is under way
  bool closed_ = false;               // guarded by mu_
  std::atomic<bool> pending_{false};  // written under mu_: queue_ holds unwritten bytes
};

}  // namespace quillvex::session
