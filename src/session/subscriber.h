// What receives one session's output: the gateway link's subscriber (id
// "gateway") and a local viewer's (id "local:<n>").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::session {

// The reasons a subscriber's attachment ends, passed to Subscriber::Close.
inline constexpr std::string_view kReasonReplaced = "replaced";  // same id added again; code 0
inline constexpr std::string_view kReasonDetached = "detached";  // RemoveSubscriber; code 0
inline constexpr std::string_view kReasonClosed = "closed";      // the session ended; shell's code

// A receiver of one session's output. Subscribers are owned by whoever made
// them; the session keeps a shared reference while they are attached.
//
// Calls the session manager makes, and under which lock:
// - ID(): under the session's lock (and, from RemoveSubscriberBy, the
//   manager's). Must return the same id every time, at once, and never call
//   the manager.
// - Write(): no lock held. From the session's own thread for each live chunk
//   (at most 32,768 bytes), or from AddSubscriber's thread for the replay and
//   for output that arrived while the replay was being written. Calls for one
//   attachment never overlap and arrive in output order. Must return
//   promptly: the session's output waits for it. A subscriber may wait
//   for room in its own queue, but only for a short bound of its own (a
//   local viewer 100 ms, the gateway 1 s), never for a peer without a
//   deadline. An error is only logged.
// - NotifyResize(): no lock held, from a timer thread, after the terminal has
//   been set to the new size.
// - Close(): no lock held, at most once per attachment, with one of the
//   reasons above. A Write or NotifyResize may still arrive after Close from
//   a delivery that began before the removal; it must do no harm.
class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // The attachment has ended: reason is kReasonReplaced, kReasonDetached or
  // kReasonClosed; exitCode is the shell's exit code for kReasonClosed, else 0.
  virtual void Close(std::string_view reason, int exitCode) = 0;
  // This subscriber's id, unique among one session's subscribers.
  virtual const std::string& ID() const = 0;
  // The terminal now has this size.
  virtual void NotifyResize(std::uint16_t cols, std::uint16_t rows) = 0;
  // A piece of output. The bytes are valid only for the duration of the call:
  // a subscriber that keeps them must copy them.
  virtual base::Result<> Write(std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace quillvex::session
