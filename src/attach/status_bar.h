// The status bar and output filter of an attached terminal.
//
// While a local terminal is attached to a session, every byte of the
// session's output reaches the screen through one StatusBar. It keeps a
// one-line bar on the bottom row that names the session and the detach keys,
// confines the session's output to the rows above it with a scroll region,
// and watches the output for the switch to and from the alternate screen:
// while the session is there, the bar steps aside and the session gets the
// whole terminal. It keeps the session's size in step with what the terminal
// can show, by returning sizes for the attach loop to send and by reporting
// sizes itself when the alternate screen is entered or left.
//
// When the output descriptor is no terminal, its size cannot be read, or it is
// smaller than 10 columns or 3 rows at Enter, the bar stays off for the whole
// attach and output passes through untouched.
//
// Each plain run of output, each escape sequence and each piece of the bar is
// its own call of the byte writer; the attach loop's writer collects them and
// puts a whole round on the screen with one write. The bar is drawn when the
// screen is laid out and after a chunk of output only while the output may
// have moved the cursor out of the scroll region (see keepsCursorInRegion):
// plain output inside the region never reaches the bar's row.
//
// Thread safety: none of its own; the attach loop's one thread is its only
// user, so a chunk of output, a redraw, a resize and the leave sequence never
// interleave on the screen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quillvex::attach {

// One write to the terminal: the whole piece or an error. Each call is one
// write as the terminal sees it.
using ByteWriter = std::function<base::Result<std::size_t>(std::string_view bytes)>;

// A ByteWriter on a file descriptor (not owned): writes the whole piece with
// base::writeAll (a non-blocking descriptor is waited on until it drains).
ByteWriter fdByteWriter(int fd);

// Sends one size frame (columns, rows) for the session on the connection;
// the attach loop supplies it.
using ResizeReporter = std::function<void(std::uint16_t cols, std::uint16_t rows)>;

// Where the escape-sequence parser stands.
enum class ParserState : int {
  stateGround = 0,  // outside any escape sequence
  stateEscape = 1,  // an ESC byte is held in escBuf
  stateCSI = 2,     // ESC [ taken; a control sequence is being collected
};

class StatusBar {
 public:
  // out: every terminal write goes there (borrowed behaviour, copied in).
  // stdoutFd: the descriptor on which the terminal is tested and measured.
  // reportResize: may be empty; then the bar sends no size frames.
  // sid: the full session id; the bar shows its first 8 bytes.
  StatusBar(ByteWriter out, int stdoutFd, ResizeReporter reportResize, std::string sid);

  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  // Prepares the screen. Returns the size the session should get: one row
  // less than the terminal while the bar is shown, the full size when it stays
  // off, {0, 0} when the descriptor is no terminal or cannot be measured.
  std::pair<std::uint16_t, std::uint16_t> enter();

  // Puts one chunk of session output on the screen. While the bar is in use
  // returns the chunk's length (writer errors are not reported); otherwise
  // returns what the single pass-through write returned.
  base::Result<std::size_t> write(std::string_view chunk);

  // Takes the session's negotiated size from a session update and re-lays the
  // screen for it while the bar is shown.
  void applyEffectiveSize(std::uint16_t cols, std::uint16_t rows);

  // Re-reads the terminal size after a window change. Returns the size the
  // session should now get, or {0, 0} when it cannot be read (nothing changes).
  std::pair<std::uint16_t, std::uint16_t> resize();

  // Gives the screen back: whole-screen scroll region, bar row erased, cursor
  // to column 1. Only the first call after Enter writes anything.
  void leave();

  // The bar's text for a short id: " [quillvex] sess:ID · Ctrl+B d = detach ".
  // The gateway chooses ids, so ID is the short id made safe for the terminal
  // (base::terminalSafe): an ordinary id as it is, one holding a control
  // character or invalid UTF-8 in its quoted form.
  static std::string barText(std::string_view sidShort);

  // Whether the complete control sequence `seq` (ESC [ ... final) switches to
  // (first) or from (second) the alternate screen.
  static std::pair<bool, bool> classifyCSI(std::string_view seq);

  // Whether the complete escape sequence `seq` (ESC and one byte, or
  // ESC [ ... final) leaves a cursor that is inside the scroll region inside
  // it, and writes nothing outside it.
  static bool keepsCursorInRegion(std::string_view seq);

 private:
  static constexpr std::size_t kEscBufCap = 64;

  void put(std::string_view bytes);
  void processEscapeByte(char b);
  void enterAlt();
  void leaveAlt();
  void drawBar();
  void pushResize(int cols, int rows);
  int scrollBottom() const;
  // Writes "\x1b[1;Br" with B = scrollBottom().
  void setScrollRegion();
  // Lays the screen out again after the window or the session's size has
  // changed: scroll region 1..scrollBottom(), the session's cursor
  // kept (moved up with the screen's text to the area's last row when it is
  // below it), every row under the cursor's row erased, and the bar drawn.
  void relay();
  // Reads the terminal size of stdoutFd_; false when it is no terminal.
  bool querySize(int* cols, int* rows) const;

  // Set at construction, never changed.
  const ByteWriter out_;
  const int stdoutFd_;
  const ResizeReporter reportResize_;
  const std::string sid_;
  const std::string sidShort_;
  const std::string barText_;

  int cols_ = 0;
  int rows_ = 0;
  std::uint16_t effRows_ = 0;  // 0: no negotiated size known
  bool enabled_ = false;
  bool entered_ = false;
  bool left_ = false;
  bool inAlt_ = false;
  // The cursor is known to be inside the scroll region: set when the region
  // is set (which homes the cursor), cleared by any sequence that may move it
  // out or write beyond the region. While it is clear, the bar is drawn
  // again after every chunk of output.
  bool cursorContained_ = false;
  ParserState state_ = ParserState::stateGround;
  std::array<char, kEscBufCap> escBuf_{};
  std::size_t escLen_ = 0;
};

}  // namespace quillvex::attach
