// The subscriber that binds one local attach connection to one session.
//
// The session manager hands it the session's output, its size changes and
// its end; it turns each into an envelope of the attach stream and writes it
// to the connection. No thread of its own: output and size frames go through
// the outbox, a bounded queue that the server's event loop drains (flush())
// whenever the connection takes more, so a viewer that reads slowly holds
// the session's output up for at most kOfferTimeout per frame and never
// blocks it for good. While nothing is queued or on its way, a frame is
// written straight away by the producer, without waiting (it keeps the echo
// of a keystroke off the loop); what the connection does not take at once is
// left to the loop. The end of the session ("session.closed") is written
// directly by the thread that ends it, behind the rest of a frame already
// partly written and the frames still queued (the session's last output),
// all within kClosedFrameTimeout; a viewer that does not take them by then
// loses them and the connection is shut down.
//
// The writer role: at most one party writes queued frames at a time. It is
// free when the outbox is empty and no frame is partly written. A producer
// that finds it free takes it for its direct write; a producer that leaves
// work behind (a queued frame, the rest of a frame) hands it to the loop with
// WriterLoop::wake(), and the loop keeps it until flush() finds nothing left.
//
// Lifecycle: running from construction until the first close() or stop();
// stopped for good after that: write() fails with "subscriber closed",
// notifyResize() does nothing, flush() writes nothing, the loop is never
// woken again, no frame of it is written again and the connection has been
// shut down.
//
// Locks: mu_ is held for one non-blocking send to the connection, never
// while waiting; outboxMu_ guards the outbox and the writer role. Order: mu_,
// then outboxMu_; never the other way round. WriterLoop::wake() is called
// with outboxMu_ held. No lock is held while a producer waits for room.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "localipc/socket.h"
#include "session/subscriber.h"

namespace quillvex::localipc {

// The thread that writes a subscriber's queued frames: the server's event
// loop. Must stay valid until the subscriber has stopped (the first close()
// or stop() has returned).
class WriterLoop {
 public:
  virtual ~WriterLoop() = default;
  // Asks the loop to call flush() soon. Called from any thread, with the
  // subscriber's outbox lock held: must not block and must not call back.
  virtual void wake() = 0;
  // Whether the caller is the loop's thread, which must never wait for room
  // in an outbox that only it can drain.
  virtual bool onWriterThread() const = 0;
};

class LocalSubscriber final : public session::Subscriber {
 public:
  // Frames waiting for the writer, at most.
  static constexpr std::size_t kOutboxCapacity = 256;
  // How long a producer waits for room in a full outbox before it drops the
  // frame. On the loop's own thread it does not wait.
  static constexpr std::chrono::milliseconds kOfferTimeout{100};
  // How long close() may spend getting "session.closed" out (and the rest of
  // a frame on its way before it); a viewer that does not read must not keep
  // the session's end waiting.
  static constexpr std::chrono::milliseconds kClosedFrameTimeout{1000};
  // Bytes one flush() writes at most before it lets the loop serve others.
  static constexpr std::size_t kFlushBudget = 256 * 1024;

  // What flush() left behind.
  enum class Flush {
    Idle,     // nothing left: the writer role is free again
    Blocked,  // the connection takes no more now: call again once it is writable
    Stopped,  // stopped, or a write failed: nothing is written any more
  };

  // `id` is "local:<n>", `sessionID` the session's full id; the connection is
  // shared with the server, which reads it; `logger` must outlive this;
  // `loop` drains the outbox (see WriterLoop for how long it must live).
  LocalSubscriber(std::string id, std::string sessionID, std::shared_ptr<Conn> conn,
                  base::Logger& logger, WriterLoop& loop);

  // With reason "closed": writes what is still queued and "session.closed"
  // (with the exit code, left out when 0) directly, then stops. Other reasons stop without a
  // message. Only the first of close() and stop() does anything.
  void close(std::string_view reason, int exitCode) override;
  const std::string& id() const override { return id_; }
  // Queues a "session.updated" frame; dropped (logged at debug level) when
  // the outbox stays full for kOfferTimeout.
  void notifyResize(std::uint16_t cols, std::uint16_t rows) override;
  // Sends or queues a "session.data" frame. Errors: "subscriber closed",
  // "slow subscriber: dropping frame" (the outbox stayed full for
  // kOfferTimeout, or was full on the loop's thread).
  base::Result<> write(const session::Output& output) override;

  // The loop's part: writes queued frames, without waiting, until the
  // outbox is empty, the connection takes no more, or kFlushBudget bytes
  // went out. Called on the loop's thread after wake() or once the
  // connection is writable again.
  Flush flush();

  // Stops without a message: raises the stop signal and shuts the connection
  // down. Only the first of close() and stop() does anything.
  void stop();

  // Handing the connection over to the next image of the program.
  // The output not written yet, in order: the rest of the frame on its way,
  // then the queued frames. REQUIRES: no producer and no flush() runs
  // meanwhile (the sessions and the loop are paused).
  std::string unsentOutput() const;
  // Output an earlier image had not written yet, put ahead of everything
  // else and left to the loop (whose flush() writes it). Called before the
  // subscriber is added to a session.
  void preload(std::string bytes);

 private:
  enum class Offer { Queued, Stopped, TimedOut };
  // Queues a frame, waiting at most kOfferTimeout for room.
  Offer offer(session::Frame frame);
  // Writes the frame on the calling thread when the writer role is free: as
  // much as the connection takes without waiting, the rest left to the loop.
  // False, with `frame` untouched, when the frame is for the outbox.
  bool writeDirect(session::Frame& frame);
  // Raises the stop signal, drops the outbox and forgets the loop; wakes
  // everyone waiting for room. Requires mu_ and outboxMu_.
  void raiseDoneLocked();
  // The body of stop(): raises the stop signal and shuts the connection down.
  void stopNow();

  // Set at construction, never changed.
  const std::string id_;
  const std::string sid_;
  const std::shared_ptr<Conn> conn_;
  base::Logger& logger_;

  // Guarded by mu_: the frame on its way to the connection and how much of
  // it has gone.
  mutable std::mutex mu_;
  session::Frame sending_;
  std::size_t sent_ = 0;

  mutable std::mutex outboxMu_;
  std::condition_variable notFull_;    // a frame was taken, or stopped
  std::deque<session::Frame> outbox_;  // guarded by outboxMu_
  bool writerBusy_ = false;            // guarded by outboxMu_: the writer role is taken
  bool failed_ = false;       // guarded by outboxMu_: a write failed; nothing more is written
  int producersWaiting_ = 0;  // guarded by outboxMu_: producers sleep on notFull_
  WriterLoop* loop_;          // guarded by outboxMu_; null once stopped
  // The stop signal: written under mu_ and outboxMu_, read anywhere.
  std::atomic<bool> done_{false};

  std::once_flag closeOnce_;  // shared by close() and stop()
};

}  // namespace quillvex::localipc
