// What watches one session: the gateway for a session it shows (id
// "gateway") and each local attach stream (id "local:<n>").
//
// A viewer does not receive output: it reads it. The session writes each
// piece of output into its scrollback once and tells its viewers that there
// is more (outputReady); each viewer keeps a Cursor into the scrollback and
// takes what lies after it whenever its own connection can take more
// (Session::take). A viewer that keeps up so gets each read of the terminal
// as one piece; one that is behind gets what waits merged, up to the size it
// asks for. No viewer waits for another. When output is about to overwrite
// what a viewer has yet to take, the session stops reading the terminal for
// it, so that a connection that stalls for a moment loses nothing; but a
// viewer may hold the terminal up for at most kCatchUpWait at a stretch and
// a tenth of the time in the long run. Past that it is not waited for: it
// jumps, when output overtakes it, to the oldest byte the scrollback holds,
// and its cursor counts the jump. So a slow connection never paces the
// terminal, nor the other viewers, for longer than that.
//
// A viewer that attaches with a replay starts its cursor at the oldest byte
// held and takes what was there when it attached through
// Session::takeReplay, which leaves the terminal's queries out of it.
//
// Every call comes from the agent's loop, the only thread that touches a
// session and its viewers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillvex::session {

// The reasons a viewer's attachment ends, passed to Viewer::closed.
inline constexpr std::string_view kReasonReplaced = "replaced";  // same id added again; code 0
inline constexpr std::string_view kReasonDetached = "detached";  // removeViewer; code 0
inline constexpr std::string_view kReasonClosed = "closed";      // the session ended; shell's code

// A viewer's place in a session's output.
struct Cursor {
  std::uint64_t pos = 0;      // offset of the next byte to take
  std::uint64_t jumps = 0;    // times it had fallen behind the oldest byte held
  std::uint64_t skipped = 0;  // bytes lost to those jumps
};

class Viewer {
 public:
  virtual ~Viewer() = default;
  // Unique among one session's viewers; the same every time.
  virtual const std::string& id() const = 0;
  // The offset of the next byte it will take (its cursor's pos).
  virtual std::uint64_t position() const = 0;
  // The session's scrollback has grown past what the viewer was last told.
  // Cheap: a viewer with a write under way only notes it.
  virtual void outputReady() = 0;
  // The terminal now has this size.
  virtual void resized(std::uint16_t cols, std::uint16_t rows) = 0;
  // The attachment has ended: kReasonReplaced, kReasonDetached, or
  // kReasonClosed with the shell's exit code (-1 when a signal ended it).
  // The session stays readable (a viewer holding it may take the rest of the
  // output after its cursor first). Called at most once.
  virtual void closed(std::string_view reason, int exitCode) = 0;
};

}  // namespace quillvex::session
