// The attach stream of one local connection: a viewer of one session
// (session/viewer.h) that writes the session's output to the connection and
// reads the viewer's keystrokes, size reports, detach and close from it.
//
// Output: the viewer keeps a Cursor into the session's scrollback. When told
// that there is more (outputReady) and no write is under way, it takes the
// next frame (Session::take, at most kMaxOutputFrame bytes of output) and
// writes it; once that frame has gone it takes the next, until nothing is
// left. A viewer that keeps up so gets one frame per read of the terminal;
// one that is behind gets what waits merged; one that falls behind the
// oldest byte held jumps to it (counted in the cursor, logged at debug
// level). There is no queue of output and nothing is dropped but what the
// scrollback no longer holds: the session never waits for the viewer, nor
// the viewer for anyone else. The replay of an "attach" is the same: the
// cursor starts at the oldest byte held, and what it takes up to the
// scrollback's end at that time comes with the terminal's queries left out
// (Session::takeReplay), so that the viewer's terminal answers no question
// asked before it came.
//
// Frames of its own (a size change, "session.updated"; the session's end,
// "session.closed" with the shell's exit code, left out when 0) wait on a
// small ordered queue, each behind the output the session had printed when
// it came; "session.closed" goes after everything up to the session's end,
// and the connection is closed behind it.
//
// A connection that takes no byte for the write deadline while output waits
// is closed; one that is merely slower than the output never is.
//
// Input: frames of at most maxFrame bytes each. "session.data" is written to
// the terminal, "session.resize" records the viewer's size, "session.detach"
// ends the stream, "session.close" kills the session and ends the stream;
// other types are skipped; unreadable input or the end of the connection
// ends the stream. The session id inside the payloads is not looked at.
//
// Every wait (readable, writable, the deadline) can be cancelled without
// closing anything (pause) and armed again (resume); a paused viewer can be
// written down (save) and carried on by the next image of the program.
//
// Threads: the agent's loop only; no lock.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/saved_server.h"
#include "base/error.h"
#include "base/log.h"
#include "localipc/json_reader.h"
#include "session/session.h"
#include "session/viewer.h"

namespace quillvex::agent {

// The most output one frame to a local viewer carries, in bytes.
inline constexpr std::size_t kMaxOutputFrame = 64 * 1024;
// Frames of the viewer's own (size changes) waiting at most; past it the
// newest size replaces the last one queued.
inline constexpr std::size_t kMaxControlFrames = 16;
// Bytes taken from a connection in one read.
inline constexpr std::size_t kReadSize = 64 * 1024;

// The buffer that one read of any connection goes through, shared by the
// server's connections (they read one at a time, on the loop).
using ReadBuffer = std::shared_ptr<char[]>;

class LocalViewer final : public session::Viewer, public std::enable_shared_from_this<LocalViewer> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  // Told once, when the stream has ended and the connection is closed.
  using EndedFn = std::function<void(LocalViewer&)>;

  struct Setup {
    std::int64_t conn = 0;  // the connection's number: the viewer is "local:<conn>"
    std::shared_ptr<session::Session> session;
    std::uint64_t cursor = 0;  // the offset of the first byte of output to send
    // With a replay: the offset its scrollback ended at when the viewer
    // attached; the output before it goes with the terminal's queries left
    // out (session::Replay).
    std::optional<std::uint64_t> replayEnd;
    std::string partial;  // bytes written before anything else (a handed-over frame's rest)
    // What the viewer sent behind its request, not acted on yet; null for none.
    std::unique_ptr<localipc::JsonFeed> feed;
    std::chrono::milliseconds writeTimeout{10'000};
    std::size_t maxFrame = 1024 * 1024;  // longest frame from the viewer
  };

  // A viewer on the connected `socket` (non-blocking, close-on-exec).
  // `logger` must outlive it; `ended` may be empty.
  LocalViewer(Socket socket, Setup setup, ReadBuffer readBuf, base::Logger& logger, EndedFn ended);
  ~LocalViewer() override;
  LocalViewer(const LocalViewer&) = delete;
  LocalViewer& operator=(const LocalViewer&) = delete;

  // Adds the viewer to its session and starts the stream: acts on the input
  // already held, writes what lies after the cursor, waits for more input.
  // When the session has ended ("add subscriber failed", logged) the stream
  // ends at once.
  void start();
  // Ends the stream: the viewer leaves its session (its size goes with it),
  // the connection is closed, every wait cancelled and the owner told.
  // Repeatable.
  void end();
  // end(), after writing what the connection takes at once of the output up
  // to the session's end and "session.closed", when the session has ended
  // (so that an agent that stops still tells its viewers the exit code).
  void finish();
  bool ended() const { return ended_; }

  // Cancels every wait without closing anything; resume() arms them again.
  void pause();
  void resume();
  // The paused stream written down (its descriptor stays the viewer's).
  SavedViewer save() const;

  std::int64_t conn() const { return conn_; }
  const std::string& sessionID() const { return sessionID_; }
  const session::Cursor& cursor() const { return cursor_; }

  // session::Viewer
  const std::string& id() const override { return id_; }
  std::uint64_t position() const override { return cursor_.pos; }
  void outputReady() override;
  void resized(std::uint16_t cols, std::uint16_t rows) override;
  void closed(std::string_view reason, int exitCode) override;

 private:
  using Clock = std::chrono::steady_clock;

  // A frame of the viewer's own, sent once the cursor has reached `at`.
  struct Control {
    std::uint64_t at = 0;
    session::Frame frame;
    bool closed = false;  // "session.closed": the last frame
  };

  // Runs a step; a failure to get memory ends this stream and no other.
  template <typename F>
  void guarded(F&& step) noexcept;
  // Writes what the connection takes: the frame under way, then the next.
  void pump();
  // Makes the next frame the one under way; false when nothing is left.
  bool nextFrame();
  void waitWritable();
  void onWritable(const boost::system::error_code& ec);
  void armWriteDeadline();
  void onWriteDeadline(const boost::system::error_code& ec);
  void waitReadable();
  void onReadable(const boost::system::error_code& ec);
  // Acts on every complete frame from the viewer held so far.
  void takeFrames();
  // One frame from the viewer; false when it ends the stream.
  bool takeFrame(std::string_view text);
  // end(), on a later turn of the loop: for the paths that may run inside a
  // call from the session.
  void endLater();

  // Set at construction, never changed.
  const std::int64_t conn_;
  const std::string id_;
  const std::string sessionID_;
  const std::chrono::milliseconds writeTimeout_;
  const std::size_t maxFrame_;
  base::Logger& logger_;
  const ReadBuffer readBuf_;

  Socket socket_;
  const int fd_;  // socket_'s descriptor
  boost::asio::steady_timer deadline_;
  std::shared_ptr<session::Session> session_;
  session::Cursor cursor_;
  std::optional<session::Replay> replay_;  // while the cursor is in the replay
  std::unique_ptr<localipc::JsonFeed> feed_;
  EndedFn endedFn_;

  session::Frame sending_;  // the frame under way, and how much of it has gone
  std::size_t sent_ = 0;
  bool sendingLast_ = false;  // the frame under way is "session.closed"
  std::deque<Control> control_;
  Clock::time_point lastProgress_;  // the last byte the connection took, or the start of the wait
  bool attached_ = false;           // added to the session and not removed since
  bool closing_ = false;            // "session.closed" is queued
  bool readPending_ = false;        // a wait for input is under way
  bool writePending_ = false;       // a wait for room is under way
  bool deadlineArmed_ = false;
  bool paused_ = false;
  bool endPosted_ = false;
  bool ended_ = false;
};

}  // namespace quillvex::agent
