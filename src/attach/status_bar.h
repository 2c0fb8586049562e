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
// sizes itself when the alternate screen is entered or left. When another
// viewer holds the session to a smaller size than this terminal offers, a
// dim line under the session's area (or at the right of the bar's row, when
// only the width is smaller) says so.
//
// When the output descriptor is no terminal, its size cannot be read, or it is
// smaller than 10 columns or 3 rows at Enter, the bar stays off for the whole
// attach and output passes through untouched.
//
// No output can break the layout. The filter reads every escape sequence as a
// terminal does (an ESC inside a sequence starts a new one, control bytes
// inside one are carried along, an overlong one is followed to its end) and
// follows or rewrites the ones that would reach the bar: a scroll region is
// clamped to the session's rows (a bare ESC [ r becomes the session's whole
// area), an absolute move below them stops on their last row, and after a
// full reset, a soft reset, a screen alignment fill or a column-mode switch
// the layout is set up again. Everything else passes byte for byte; the bar
// is drawn again only after output that erased it (an erase of the display,
// for instance), not after ordinary output.
//
// The bar saves and restores the cursor around each drawing with the
// terminal's one save slot (ESC 7 / ESC 8), which programs use too. It
// takes the slot only while that cannot lose a position the session saved:
// the session has saved none (since the attach or the last reset), or the
// cursor is still where the slot puts it (right after the session's own save
// or restore, output that moves nothing in between). Otherwise a needed
// redraw waits for such a moment; redrawDeferred() says one waits, and when
// none comes within the attach loop's bound, redrawNow() draws it anyway. A
// window change or a new session size cannot wait (the terminal has already
// reset the region) and may take the slot.
//
// Each plain run of output, each escape sequence and each piece of the bar is
// its own call of the byte writer; the attach loop's writer collects them and
// puts a whole round on the screen with one write.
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
  stateGround = 0,     // outside any escape sequence
  stateEscape = 1,     // an ESC (and any intermediate bytes) held in escBuf
  stateCSI = 2,        // ESC [ taken; a control sequence is being collected
  stateCSIStream = 3,  // a control sequence too long for escBuf, passed on as it comes
  stateString = 4,     // inside a string (OSC, DCS, APC, PM, SOS), until its end
};

// The parameters of one control sequence (the bytes after ESC [), read the
// way a terminal reads them: numbers saturate at 65535, control bytes are
// skipped, a missing or empty parameter is 0.
struct ControlSequence {
  static constexpr int kMaxParams = 32;

  char priv = 0;     // '<', '=', '>' or '?' when the sequence starts with one
  char inter = 0;    // its (last) intermediate byte, 0x20 to 0x2F, if any
  char final = 0;    // 0 until the final byte has been fed
  bool odd = false;  // a sub-parameter, a marker out of place, or a parameter
                     // after an intermediate: no plain control of its kind
  int count = 0;     // parameters given; an empty one counts
  std::array<std::uint16_t, kMaxParams> params{};

  // Takes one byte after ESC [; true once it was the final byte.
  bool feed(char b);
  // Reads a whole sequence, ESC [ included.
  static ControlSequence parse(std::string_view seq);
  // Parameter i, or `dflt` when it is missing or 0.
  std::uint16_t param(int i, std::uint16_t dflt) const {
    return i < count && params[static_cast<std::size_t>(i)] != 0
               ? params[static_cast<std::size_t>(i)]
               : dflt;
  }
  // Whether private mode `mode` is among the parameters.
  bool hasParam(std::uint16_t mode) const;

 private:
  bool started_ = false;  // a parameter byte has been seen
  bool inSub_ = false;    // after a ':', until the next ';'
  int index_ = 0;         // the parameter being read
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

  // Gives the screen back: whole-screen scroll region, the bar's row and the
  // notice erased, cursor to column 1 of the last row. Only the first call
  // after Enter writes anything.
  void leave();

  // Whether a redraw of the bar waits for a moment when the session's saved
  // cursor is safe (see above).
  bool redrawDeferred() const;
  // Draws a waiting redraw now, taking the save slot if need be.
  void redrawNow();

  // The bar's text for a short id: " [quillvex] sess:ID · Ctrl+B d = detach ".
  // The gateway chooses ids, so ID is the short id made safe for the terminal
  // (base::terminalSafe): an ordinary id as it is, one holding a control
  // character or invalid UTF-8 in its quoted form.
  static std::string barText(std::string_view sidShort);

  // The dim line shown while another viewer holds the session to cols x rows.
  static std::string noticeText(std::uint16_t cols, std::uint16_t rows);

  // Whether the complete control sequence `seq` (ESC [ ... final) switches to
  // (first) or from (second) the alternate screen.
  static std::pair<bool, bool> classifyCSI(std::string_view seq);

 private:
  static constexpr std::size_t kEscBufCap = 64;

  void put(std::string_view bytes);
  // The session's output, by kind. `seq` is a whole sequence as it came, or
  // empty for an overlong one that has gone out already.
  void plainRun(std::string_view run);
  void escapeByte(char b);
  void escapeDone();
  void controlDone();
  void dispatchControl(const ControlSequence& cs, std::string_view seq);
  void modes(const ControlSequence& cs, std::string_view seq);
  void cursorMove(const ControlSequence& cs, std::string_view seq);
  void scrollRegion(const ControlSequence& cs, std::string_view seq);
  // A sequence was cut short by `b` (ESC, CAN or SUB): what follows.
  void interrupted(char b);
  // The control bytes carried inside `seq` (they act where they stand, ahead
  // of the sequence's own effect), for a sequence that is written rewritten.
  void putCarriedControls(std::string_view seq);
  // Leaves out a sequence that no terminal of the session's size would act
  // on, its carried control bytes aside.
  void drop(std::string_view seq);
  void endOfChunk();

  // Bookkeeping of the save slot and the session's cursor.
  void sessionSaved();
  void sessionRestored();
  // Output that may move the cursor or change what the slot saves is about
  // to go out: a redraw that waits for the slot is drawn first while it is
  // still safe.
  void cursorChanging();
  bool slotFree() const { return !slotOwned_ || slotSynced_; }

  // Reactions to what resets the terminal's layout.
  void afterFullReset();
  void afterSoftReset();
  void afterAlignmentFill();
  void enterAlt();
  void leaveAltBefore();
  void leaveAltAfter(bool restoresCursor);

  void drawBar();
  void pushResize(int cols, int rows);
  // The bar's own size report for the session, and the bookkeeping that
  // tells a negotiated size of this terminal's from another viewer's.
  void reported(int cols, int rows);
  int scrollBottom() const;
  // Whether the screen has the bar's layout (region above the bar) now.
  bool laidOut() const;
  // Whether the bar is shown and can be drawn now.
  bool canDraw() const;
  // Whether another viewer holds the session smaller than this terminal.
  bool noticeShown() const;
  // Writes "\x1b[1;Br" with B = scrollBottom() and records the region.
  void setScrollRegion();
  // Sets the region 1..scrollBottom() and keeps the cursor where it is.
  void resetRegionKeepingCursor();
  // Lays the screen out again after the window or the session's size has
  // changed: scroll region 1..scrollBottom(), the session's cursor
  // kept (moved up with the screen's text to the area's last row when it is
  // below it), every row under the cursor's row erased, and the bar drawn.
  void relay();
  // A re-layout asked for while the terminal is inside a string or an
  // overlong sequence waits until it has ended.
  void layoutWhenSafe();
  // The layout for the current size: relay() when the bar fits, else the
  // whole screen as the region.
  void layout();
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
  std::uint16_t effCols_ = 0;  // 0: no negotiated size known
  std::uint16_t effRows_ = 0;
  // The negotiated size may be one this terminal reported before its last
  // report (and so is out of date): no notice until the next update.
  bool effStale_ = false;
  std::pair<int, int> lastReport_{0, 0};  // the last size sent for the session
  bool enabled_ = false;
  bool entered_ = false;
  bool left_ = false;
  bool inAlt_ = false;
  // A window change or a new session size came while on the alternate
  // screen: the normal screen is laid out again on the way back.
  bool altStale_ = false;
  bool layoutPending_ = false;  // see layoutWhenSafe()
  // The terminal is inside a string or an overlong sequence the session
  // began: nothing of the bar's may be written until it ends.
  bool midSequence_ = false;

  // The session's scroll region, in screen rows, within 1..scrollBottom().
  int regionTop_ = 1;
  int regionBottom_ = 1;
  // The cursor may be below the session's scroll region (put there by an
  // absolute move or a restore), where line feeds go on down to the
  // screen's last row; while it may, the bar is drawn after every chunk.
  bool loose_ = false;
  bool savedLoose_ = false;  // loose_ when the session saved its cursor
  int savedBottom_ = 0;      // scrollBottom() then
  bool altLoose_ = false;    // loose_ when the alternate screen was entered
  bool originMode_ = false;  // the session's DECOM: moves are region-relative
  bool savedOrigin_ = false;
  // The session has chosen a character set other than ASCII at some point:
  // the bar selects ASCII for its own text (the slot restores the session's).
  bool charsetChanged_ = false;
  // The save slot: the session has saved a cursor that may still matter,
  // and whether the terminal's cursor is exactly what the slot holds.
  bool slotOwned_ = false;
  bool slotSynced_ = false;
  // The bar (or the notice) may no longer be intact on the screen.
  bool damaged_ = false;
  // The rows under the session's area hold the session's output (after a
  // screen alignment fill): the next drawing erases them.
  bool clearBelow_ = false;

  ParserState state_ = ParserState::stateGround;
  std::array<char, kEscBufCap> escBuf_{};
  std::size_t escLen_ = 0;
  ControlSequence stream_;    // the sequence of stateCSIStream, read as it goes
  bool stringIsOSC_ = false;  // the string of stateString ends at BEL too
};

}  // namespace quillvex::attach
