// What receives one session's output: the gateway link's subscriber (id
// "gateway") and a local viewer's (id "local:<n>").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::session {

// The reasons a subscriber's attachment ends, passed to Subscriber::close.
inline constexpr std::string_view kReasonReplaced = "replaced";  // same id added again; code 0
inline constexpr std::string_view kReasonDetached = "detached";  // removeSubscriber; code 0
inline constexpr std::string_view kReasonClosed = "closed";      // the session ended; shell's code

// How a piece of output reaches a subscriber, and on which thread.
enum class Delivery {
  // The scrollback, written once when the subscriber is attached with
  // replay, on the attaching thread, before any other output.
  Replay,
  // Output that arrived while the replay was being written, right after it,
  // in order, on the attaching thread.
  CatchUp,
  // Output as it arrives, on the session's own thread.
  Live,
};

// A "session.data" frame (the compact JSON envelope with the Base64 of the
// bytes), built once and shared, never changed, by every subscriber that
// sends it.
using Frame = std::shared_ptr<const std::string>;

// One piece of a session's output as its subscribers receive it: the same
// object goes to each of them in turn, on one thread, so the frame that the
// first one asks for is built once and the others share it. Not for use by
// two threads at once; the bytes are valid only for the duration of the
// Write call that hands it over.
class Output {
 public:
  Output(std::string_view sessionID, std::span<const std::uint8_t> bytes, Delivery delivery)
      : sessionID_(sessionID), bytes_(bytes), delivery_(delivery) {}

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  Delivery delivery() const { return delivery_; }
  // The bytes as a "session.data" frame of the session; built on the first
  // call. The frame may be kept after the Write call.
  const Frame& dataFrame() const;

 private:
  std::string_view sessionID_;
  std::span<const std::uint8_t> bytes_;
  Delivery delivery_;
  mutable Frame frame_;
};

// A receiver of one session's output. Subscribers are owned by whoever made
// them; the session keeps a shared reference while they are attached.
//
// Calls a session makes, and under which lock:
// - id(): under the session's lock (and, from removeSubscriberBy, the
//   manager's). Must return the same id every time, at once, and never call
//   the session or the manager.
// - write(): no lock held, on the thread the output's Delivery names. Calls
//   for one attachment never overlap and arrive in output order: the replay
//   first, then the output that came meanwhile, then live output (each live
//   chunk at most 32,768 bytes). Must return promptly: the session's output
//   waits for it. A subscriber may wait for room in its own queue, but only
//   for a short bound of its own (a local viewer 100 ms, the gateway 1 s),
//   never for a peer without a deadline, and never on the attaching thread
//   for something only that thread can do. An error is only logged.
// - notifyResize(): no lock held, from a timer thread, after the terminal has
//   been set to the new size.
// - close(): no lock held, at most once per attachment, with one of the
//   reasons above. A write or notifyResize may still arrive after close from
//   a delivery that began before the removal; it must do no harm.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The attachment has ended: reason is kReasonReplaced, kReasonDetached or
  // kReasonClosed; exitCode is the shell's exit code for kReasonClosed, else 0.
  virtual void close(std::string_view reason, int exitCode) = 0;
  // This subscriber's id, unique among one session's subscribers.
  virtual const std::string& id() const = 0;
  // The terminal now has this size.
  virtual void notifyResize(std::uint16_t cols, std::uint16_t rows) = 0;
  // A piece of output.
  virtual base::Result<> write(const Output& output) = 0;
};

}  // namespace quillvex::session
