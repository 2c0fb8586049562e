// The detach keys of an attached terminal: Ctrl+B (the prefix) then d.
//
// Every byte the user types goes through feed(); what comes out is what the
// attach sends: a keystroke frame of one byte, a frame of the prefix and the
// byte after it, nothing (a prefix waits for its next key), or the request
// to detach. A prefix that gets no next key within kPrefixTimeout is sent
// on its own: the caller calls expire() once the deadline() it was given has
// passed, and feed() itself sends it first when the next key comes later
// than that. Time is the caller's, in milliseconds of any steady clock, so
// the machine is a pure function of its inputs.
//
// Thread safety: a plain value; one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillvex::attach {

inline constexpr unsigned char kPrefixKey = 0x02;  // Ctrl+B
inline constexpr unsigned char kDetachKey = 'd';
// A lone prefix is sent on its own once this long has passed without a key.
inline constexpr std::chrono::milliseconds kPrefixTimeout{1000};

class PrefixKey {
 public:
  using Millis = std::chrono::milliseconds;

  // What one step asks the attach to do, in this order.
  struct Step {
    // Keystroke frames to send, each its own frame, in order (at most two:
    // a lone prefix whose time ran out, then the key's own).
    std::string frames[2];
    int count = 0;
    // Send the detach request (after the frames); the attach then ends.
    bool detach = false;

    bool operator==(const Step&) const = default;
  };

  // One typed byte at time `now`.
  Step feed(unsigned char b, Millis now);
  // The time has come (the caller's timer fired) at `now`: a prefix still
  // waiting past its deadline is sent on its own.
  Step expire(Millis now);
  // When expire() has something to do, if ever.
  std::optional<Millis> deadline() const { return deadline_; }

 private:
  std::optional<Millis> deadline_;  // set while a prefix waits for its next key
};

}  // namespace quillvex::attach
