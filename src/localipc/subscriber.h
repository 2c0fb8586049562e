// The subscriber that binds one local attach connection to one session.
//
// The session manager hands it the session's output, its size changes and
// its end; it turns each into an envelope of the attach stream and writes it
// to the connection. Output and size frames go through the outbox, a bounded
// queue drained by the writer thread (pump), so a viewer that reads slowly
// holds the session's output up for at most kOfferTimeout per frame and never
// blocks it for good. While the writer thread is idle, a frame is written
// straight away by the producer, without waiting; only what the connection
// does not take at once goes through the outbox. The end of the session
// ("session.closed") is written directly and overtakes whatever is still
// queued.
//
// Lifecycle: running from construction until the first Close() or stop();
// stopped for good after that: Write() fails with "subscriber closed",
// NotifyResize() does nothing, pump() returns, no frame of it is written
// again and the connection has been shut down.
//
// Locks: mu_ serialises writes to the connection and is held for one write
// only; outboxMu_ guards the outbox. Order: mu_, then outboxMu_; never the
// other way round. No lock is held while a producer waits for room.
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

#include "base/deadline_mutex.h"
#include "base/error.h"
#include "base/log.h"
#include "localipc/socket.h"
#include "session/subscriber.h"

namespace quillvex::localipc {

class LocalSubscriber final : public session::Subscriber {
 public:
  // Frames waiting for the writer thread, at most.
  static constexpr std::size_t kOutboxCapacity = 256;
  // How long a producer waits for room in a full outbox before it drops the frame.
  static constexpr std::chrono::milliseconds kOfferTimeout{100};
  // How long Close() may spend getting "session.closed" out (waiting for a
  // write in progress and for the viewer to take the frame); a viewer that
  // does not read must not keep the session's end waiting.
  static constexpr std::chrono::milliseconds kClosedFrameTimeout{1000};

  // `id` is "local:<n>", `sessionID` the session's full id; the connection is
  // shared with the server's connection thread, `logger` must outlive this.
  LocalSubscriber(std::string id, std::string sessionID, std::shared_ptr<Conn> conn,
                  base::Logger& logger);

  // With reason "closed": writes "session.closed" (with the exit code, left
  // out when 0) directly, then stops. Other reasons stop without a message.
  // Only the first of Close() and stop() does anything.
  void Close(std::string_view reason, int exitCode) override;
  const std::string& ID() const override { return id_; }
  // Queues a "session.updated" frame; dropped (logged at debug level) when
  // the outbox stays full for kOfferTimeout.
  void NotifyResize(std::uint16_t cols, std::uint16_t rows) override;
  // Queues a "session.data" frame. Errors: "subscriber closed", "slow
  // subscriber: dropping frame" (the outbox stayed full for kOfferTimeout).
  base::Result<> Write(std::span<const std::uint8_t> bytes) override;

  // The writer thread's body: writes queued frames until the subscriber
  // stops or a write fails. Run once, after the subscriber was added.
  void pump();

  // Stops without a message: raises the stop signal and shuts the connection
  // down. Only the first of Close() and stop() does anything.
  void stop();

 private:
  enum class Offer { Queued, Stopped, TimedOut };
  // Queues a frame, waiting at most kOfferTimeout for room.
  Offer offer(std::string frame);
  // Writes the frame on the calling thread when the writer thread is idle
  // with nothing queued and nobody is writing: as much as the connection
  // takes without waiting, the rest queued first for the writer thread.
  // False, with `frame` untouched, when the frame is for the outbox.
  bool writeDirect(std::string& frame);
  // Raises the stop signal and wakes everyone waiting on the outbox.
  void raiseDone();

  // Set at construction, never changed.
  const std::string id_;
  const std::string sid_;
  const std::shared_ptr<Conn> conn_;
  base::Logger& logger_;

  base::DeadlineMutex mu_;  // held for one write to conn_

  std::mutex outboxMu_;
  std::condition_variable notEmpty_;  // a frame was queued, or stopped
  std::condition_variable notFull_;   // a frame was taken, or stopped
  std::deque<std::string> outbox_;    // guarded by outboxMu_
  bool pumpWaiting_ = false;          // guarded by outboxMu_: the writer sleeps on notEmpty_
  int producersWaiting_ = 0;          // guarded by outboxMu_: producers sleep on notFull_
  // The stop signal: written under outboxMu_ (and, when "session.closed" is
  // written, also under mu_), read anywhere.
  std::atomic<bool> done_{false};

  std::once_flag closeOnce_;  // shared by Close() and stop()
};

}  // namespace quillvex::localipc
