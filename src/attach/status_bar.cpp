#include "attach/status_bar.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "base/io.h"
#include "base/quote.h"
#include "base/short_id.h"

namespace quillvex::attach {
namespace {

constexpr char kEsc = 0x1b;
constexpr int kMinBarCols = 10;
constexpr int kMinBarRows = 3;
constexpr std::size_t kSidShortLen = 8;
// Save and restore the cursor's position and attributes; index (one row
// down, scrolling at the region's bottom, column kept).
constexpr std::string_view kSaveCursor =
    "\x1b"
    "7";
constexpr std::string_view kRestoreCursor =
    "\x1b"
    "8";
constexpr std::string_view kIndex =
    "\x1b"
    "D";

// The first `maxRunes` code points of s and how many code points that is.
std::pair<std::string_view, int> cutRunes(std::string_view s, int maxRunes) {
  std::size_t i = 0;
  int runes = 0;
  while (i < s.size() && runes < maxRunes) {
    i += base::decodeRune(s.substr(i)).size;  // an invalid byte counts as one
    ++runes;
  }
  return {s.substr(0, i), runes};
}

}  // namespace

ByteWriter fdByteWriter(int fd) {
  return [fd](std::string_view bytes) -> base::Result<std::size_t> {
    if (auto r = base::writeAll(fd, bytes); !r) return base::fail(r.error());
    return bytes.size();
  };
}

std::string StatusBar::barText(std::string_view sidShort) {
  return " [quillvex] sess:" + base::terminalSafe(sidShort) + " \u00b7 Ctrl+B d = detach ";
}

std::pair<bool, bool> StatusBar::classifyCSI(std::string_view seq) {
  if (seq.size() < 4) return {false, false};
  const char final = seq.back();
  if ((final != 'h' && final != 'l') || seq[2] != '?') return {false, false};
  std::string_view params = seq.substr(3, seq.size() - 4);
  bool alt = false;
  for (;;) {
    const std::size_t semi = params.find(';');
    const std::string_view part = params.substr(0, semi);
    if (part == "47" || part == "1047" || part == "1049") alt = true;
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  if (!alt) return {false, false};
  return {final == 'h', final == 'l'};
}

StatusBar::StatusBar(ByteWriter out, int stdoutFd, ResizeReporter reportResize, std::string sid)
    : out_(std::move(out)),
      stdoutFd_(stdoutFd),
      reportResize_(std::move(reportResize)),
      sid_(std::move(sid)),
      sidShort_(base::shortID(sid_, kSidShortLen)),
      barText_(barText(sidShort_)) {}

bool StatusBar::querySize(int* cols, int* rows) const {
  if (::isatty(stdoutFd_) != 1) return false;
  winsize ws{};
  if (::ioctl(stdoutFd_, TIOCGWINSZ, &ws) != 0) return false;
  *cols = ws.ws_col;
  *rows = ws.ws_row;
  return true;
}

void StatusBar::put(std::string_view bytes) {
  // Errors are ignored while the bar is in use: the next chunk tries again,
  // and a terminal that is gone shows up as the end of standard input.
  (void)out_(bytes);
}

std::pair<std::uint16_t, std::uint16_t> StatusBar::enter() {
  entered_ = true;
  int cols = 0, rows = 0;
  if (!querySize(&cols, &rows)) return {0, 0};
  cols_ = cols;
  rows_ = rows;
  if (cols_ < kMinBarCols || rows_ < kMinBarRows) {
    return {static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_)};
  }
  enabled_ = true;
  put("\x1b[r\x1b[2J\x1b[H");
  put("\x1b[1;" + std::to_string(rows_ - 1) + "r\x1b[1;1H");
  cursorContained_ = true;
  drawBar();
  return {static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_ - 1)};
}

base::Result<std::size_t> StatusBar::write(std::string_view chunk) {
  if (!enabled_) return out_(chunk);

  std::size_t runStart = 0;
  bool runOpen = false;
  auto flushRun = [&](std::size_t end) {
    if (runOpen) put(chunk.substr(runStart, end - runStart));
    runOpen = false;
  };
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char b = chunk[i];
    if (state_ == ParserState::stateGround) {
      if (b == kEsc) {
        flushRun(i);
        escBuf_[0] = kEsc;
        escLen_ = 1;
        state_ = ParserState::stateEscape;
      } else if (!runOpen) {
        runOpen = true;
        runStart = i;
      }
    } else {
      flushRun(i);
      processEscapeByte(b);
    }
  }
  if (state_ == ParserState::stateGround) {
    flushRun(chunk.size());
    // Output kept inside the scroll region cannot reach the bar's row: the
    // bar is drawn again only when a sequence may have moved the cursor out
    // of the region or erased beyond it.
    if (!inAlt_ && !left_ && !cursorContained_) drawBar();
  }
  return chunk.size();
}

bool StatusBar::keepsCursorInRegion(std::string_view seq) {
  if (seq.size() < 2 || seq[0] != kEsc) return false;
  if (seq[1] != '[') {
    // Two-byte escapes: all but a cursor restore and a full reset keep it.
    return seq.size() == 2 && seq[1] != '8' && seq[1] != 'c';
  }
  const char final = seq.back();
  if (final == 'h' || final == 'l') {
    // Modes; origin mode (private 6) changes what positions mean.
    if (seq.size() < 4 || seq[2] != '?') return true;
    std::string_view params = seq.substr(3, seq.size() - 4);
    for (;;) {
      const std::size_t semi = params.find(';');
      if (params.substr(0, semi) == "6") return false;
      if (semi == std::string_view::npos) return true;
      params.remove_prefix(semi + 1);
    }
  }
  // Colours, erasing within the line, relative moves (which stop at the
  // region's margins), moves within the line, inserting and deleting
  // characters and lines, scrolling the region, and reports.
  static constexpr std::string_view kKeeping = "mKABCDEFG`a@PXLMSTnctq";
  return kKeeping.find(final) != std::string_view::npos;
}

void StatusBar::processEscapeByte(char b) {
  if (state_ == ParserState::stateEscape) {
    if (b == '[') {
      escBuf_[escLen_++] = b;
      state_ = ParserState::stateCSI;
      return;
    }
    const char seq[] = {kEsc, b};
    if (!keepsCursorInRegion(std::string_view(seq, 2))) cursorContained_ = false;
    put(std::string_view(escBuf_.data(), escLen_));
    put(std::string_view(&b, 1));
    escLen_ = 0;
    state_ = ParserState::stateGround;
    return;
  }
  // stateCSI
  escBuf_[escLen_++] = b;
  const auto u = static_cast<unsigned char>(b);
  if (u >= 0x40 && u <= 0x7e) {
    const std::string_view seq(escBuf_.data(), escLen_);
    const auto [enter, leave] = classifyCSI(seq);
    if (!enter && !leave && !keepsCursorInRegion(seq)) cursorContained_ = false;
    put(seq);
    escLen_ = 0;
    state_ = ParserState::stateGround;
    if (enter) {
      enterAlt();
    } else if (leave) {
      leaveAlt();
    }
    return;
  }
  if (escLen_ == kEscBufCap) {
    // Too long to judge: assume the worst.
    cursorContained_ = false;
    put(std::string_view(escBuf_.data(), escLen_));
    escLen_ = 0;
    state_ = ParserState::stateGround;
  }
}

void StatusBar::enterAlt() {
  if (inAlt_) return;
  inAlt_ = true;
  put("\x1b[r");
  pushResize(cols_, rows_);
}

void StatusBar::leaveAlt() {
  if (!inAlt_) return;
  inAlt_ = false;
  if (!enabled_ || rows_ < kMinBarRows) return;
  // The terminal has given the session its cursor back on the main screen;
  // the region is laid out again around it, as after a window change.
  relay();
  pushResize(cols_, rows_ - 1);
}

void StatusBar::applyEffectiveSize(std::uint16_t, std::uint16_t rows) {
  effRows_ = rows;
  if (!enabled_ || left_ || inAlt_ || rows_ < kMinBarRows) return;
  relay();
}

std::pair<std::uint16_t, std::uint16_t> StatusBar::resize() {
  int cols = 0, rows = 0;
  if (!querySize(&cols, &rows)) return {0, 0};
  cols_ = cols;
  rows_ = rows;
  const auto full = std::pair{static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_)};
  if (!enabled_ || left_ || inAlt_) return full;
  if (rows_ < kMinBarRows || cols_ < kMinBarCols) {
    // The whole screen scrolls now, the bar's row with it; the session's
    // cursor stays where it is (setting a region homes it).
    put(std::string(kSaveCursor) + "\x1b[r" + std::string(kRestoreCursor));
    cursorContained_ = false;
    return full;
  }
  relay();
  return {static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_ - 1)};
}

int StatusBar::scrollBottom() const {
  if (effRows_ != 0 && effRows_ < rows_ - 1) return effRows_;
  return rows_ - 1;
}

void StatusBar::setScrollRegion() {
  put("\x1b[1;" + std::to_string(scrollBottom()) + "r");
  // Setting the region homes the cursor, inside it.
  cursorContained_ = true;
}

void StatusBar::relay() {
  const int bottom = scrollBottom();
  const int below = rows_ - bottom;  // rows under the session's area, the bar's row among them
  // Each change of the scroll region homes the cursor, so the session's
  // cursor (position and attributes) is saved before it and restored after.
  std::string seq;
  seq.append(kSaveCursor).append("\x1b[r").append(kRestoreCursor);
  // With the whole screen scrolling, `below` indexes and as many rows up
  // leave a cursor inside the session's area where it was, and bring one
  // under the area (the terminal keeps the cursor on its text when the
  // window shrinks, possibly onto the bar's row) up to the area's last row,
  // scrolling the screen up by as many rows so that its text goes with it.
  for (int i = 0; i < below; ++i) seq.append(kIndex);
  seq.append("\x1b[" + std::to_string(below) + "A").append(kSaveCursor);
  // The rows under the cursor's row are erased, in the default colours:
  // they hold what the window change left of the old bar, wherever the
  // terminal put it (on its old row, on the row the window grew or shrank
  // to, split over two rows by a narrower window), and anything outside the
  // session's area.
  seq.append("\x1b[0m\r\x1b[B\x1b[J");
  seq.append("\x1b[1;" + std::to_string(bottom) + "r").append(kRestoreCursor);
  put(seq);
  cursorContained_ = true;
  drawBar();
}

void StatusBar::drawBar() {
  if (!enabled_ || inAlt_ || rows_ < kMinBarRows || cols_ < 1) return;
  const auto [text, width] = cutRunes(barText_, cols_);
  put("\x1b"
      "7");
  put("\x1b[" + std::to_string(rows_) + ";1H\x1b[0m\x1b[48;5;236m\x1b[38;5;117m");
  put(text);
  if (cols_ > width) put(std::string(static_cast<std::size_t>(cols_ - width), ' '));
  put("\x1b[0m\x1b"
      "8");
}

void StatusBar::pushResize(int cols, int rows) {
  if (!reportResize_ || cols <= 0 || rows <= 0) return;
  reportResize_(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
}

void StatusBar::leave() {
  if (left_ || !entered_) {
    left_ = true;
    return;
  }
  left_ = true;
  if (!enabled_) return;
  put("\x1b[r");
  if (rows_ > 0) put("\x1b[" + std::to_string(rows_) + ";1H\x1b[2K");
  put("\r");
}

}  // namespace quillvex::attach
