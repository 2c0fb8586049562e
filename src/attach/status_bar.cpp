#include "attach/status_bar.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/quote.h"
#include "base/short_id.h"

namespace quillvex::attach {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;
constexpr char kCan = 0x18;  // CAN and SUB end any sequence or string
constexpr char kSub = 0x1a;
constexpr int kMinBarCols = 10;
constexpr int kMinBarRows = 3;
constexpr std::size_t kSidShortLen = 8;
constexpr std::uint32_t kMaxParam = 65535;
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

bool isIntermediate(unsigned char u) {
  return u >= 0x20 && u <= 0x2f;
}
bool isFinal(unsigned char u) {
  return u >= 0x40 && u <= 0x7e;
}
bool endsEverything(char b) {
  return b == kCan || b == kSub;
}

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

std::string csi(int n, char final) {
  return "\x1b[" + std::to_string(n) + final;
}

}  // namespace

bool ControlSequence::feed(char b) {
  const auto u = static_cast<unsigned char>(b);
  if (isFinal(u)) {
    final = b;
    if (started_) count = std::min(index_ + 1, kMaxParams);
    return true;
  }
  if (u >= '0' && u <= '9') {
    if (inter != 0) odd = true;
    started_ = true;
    if (!inSub_ && index_ < kMaxParams) {
      auto& p = params[static_cast<std::size_t>(index_)];
      p = static_cast<std::uint16_t>(std::min<std::uint32_t>(p * 10u + (u - '0'), kMaxParam));
    }
  } else if (b == ';') {
    if (inter != 0) odd = true;
    started_ = true;
    inSub_ = false;
    if (index_ < kMaxParams) ++index_;
  } else if (b == ':') {
    odd = true;
    started_ = true;
    inSub_ = true;
  } else if (u >= 0x3c && u <= 0x3f) {
    if (!started_ && priv == 0 && inter == 0) {
      priv = b;
    } else {
      odd = true;
    }
  } else if (isIntermediate(u)) {
    inter = b;
  }
  // Control bytes, DEL and bytes above 0x7F are no part of the parameters.
  return false;
}

ControlSequence ControlSequence::parse(std::string_view seq) {
  ControlSequence cs;
  for (std::size_t i = 2; i < seq.size(); ++i) {
    if (cs.feed(seq[i])) break;
  }
  return cs;
}

bool ControlSequence::hasParam(std::uint16_t mode) const {
  for (int i = 0; i < count; ++i) {
    if (params[static_cast<std::size_t>(i)] == mode) return true;
  }
  return false;
}

ByteWriter fdByteWriter(int fd) {
  return [fd](std::string_view bytes) -> base::Result<std::size_t> {
    if (auto r = base::writeAll(fd, bytes); !r) return base::fail(r.error());
    return bytes.size();
  };
}

std::string StatusBar::barText(std::string_view sidShort) {
  return " [quillvex] sess:" + base::terminalSafe(sidShort) + " \u00b7 Ctrl+B d = detach ";
}

std::string StatusBar::noticeText(std::uint16_t cols, std::uint16_t rows) {
  return "session " + std::to_string(cols) + "x" + std::to_string(rows) +
         ", set by a smaller viewer";
}

std::pair<bool, bool> StatusBar::classifyCSI(std::string_view seq) {
  if (seq.size() < 4) return {false, false};
  const ControlSequence cs = ControlSequence::parse(seq);
  if (cs.priv != '?' || cs.inter != 0 || cs.odd || (cs.final != 'h' && cs.final != 'l')) {
    return {false, false};
  }
  if (!cs.hasParam(47) && !cs.hasParam(1047) && !cs.hasParam(1049)) return {false, false};
  return {cs.final == 'h', cs.final == 'l'};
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

bool StatusBar::laidOut() const {
  return enabled_ && cols_ >= kMinBarCols && rows_ >= kMinBarRows;
}

bool StatusBar::canDraw() const {
  return enabled_ && !left_ && !inAlt_ && rows_ >= kMinBarRows && cols_ >= 1;
}

int StatusBar::scrollBottom() const {
  if (effRows_ != 0 && effRows_ < rows_ - 1) return effRows_;
  return rows_ - 1;
}

bool StatusBar::noticeShown() const {
  return laidOut() && !effStale_ && effCols_ != 0 && effRows_ != 0 &&
         (effRows_ < rows_ - 1 || effCols_ < cols_);
}

void StatusBar::reported(int cols, int rows) {
  if (std::pair{cols, rows} == lastReport_) return;
  // A negotiated size equal to this terminal's previous report was its own:
  // it says nothing of other viewers until the agent has taken the new one.
  if (effCols_ == lastReport_.first && effRows_ == lastReport_.second) effStale_ = true;
  lastReport_ = {cols, rows};
}

void StatusBar::pushResize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  reported(cols, rows);
  if (!reportResize_) return;
  reportResize_(static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows));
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
  regionTop_ = 1;
  regionBottom_ = rows_ - 1;
  drawBar();
  reported(cols_, rows_ - 1);
  return {static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_ - 1)};
}

base::Result<std::size_t> StatusBar::write(std::string_view chunk) {
  if (!enabled_ || left_) return out_(chunk);

  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    switch (state_) {
      case ParserState::stateGround: {
        const auto* esc =
            static_cast<const char*>(std::memchr(p, kEsc, static_cast<std::size_t>(end - p)));
        const char* runEnd = esc != nullptr ? esc : end;
        if (runEnd != p) plainRun(std::string_view(p, static_cast<std::size_t>(runEnd - p)));
        p = runEnd;
        if (p != end) {
          escBuf_[0] = kEsc;
          escLen_ = 1;
          state_ = ParserState::stateEscape;
          ++p;
        }
        break;
      }
      case ParserState::stateEscape:
        escapeByte(*p++);
        break;
      case ParserState::stateCSI:
        // The common case in one go: parameter bytes up to the final byte.
        while (p < end) {
          const char b = *p;
          if (b == kEsc || endsEverything(b)) break;
          if (escLen_ == kEscBufCap) {
            // Too long to hold: the sequence goes on to the terminal as it
            // comes and is read as it goes.
            const std::string_view held(escBuf_.data(), escLen_);
            stream_ = ControlSequence::parse(held);
            cursorChanging();
            put(held);
            escLen_ = 0;
            midSequence_ = true;
            state_ = ParserState::stateCSIStream;
            break;
          }
          escBuf_[escLen_++] = b;
          ++p;
          if (isFinal(static_cast<unsigned char>(b))) {
            controlDone();
            break;
          }
        }
        if (p < end && state_ == ParserState::stateCSI) interrupted(*p++);
        break;
      case ParserState::stateCSIStream: {
        const char* q = p;
        bool done = false;
        while (q < end && *q != kEsc && !endsEverything(*q)) {
          if (stream_.feed(*q++)) {
            done = true;
            break;
          }
        }
        put(std::string_view(p, static_cast<std::size_t>(q - p)));
        p = q;
        if (done) {
          midSequence_ = false;
          state_ = ParserState::stateGround;
          dispatchControl(stream_, {});
        } else if (p < end) {
          interrupted(*p++);
        }
        break;
      }
      case ParserState::stateString: {
        const char* q = p;
        while (q < end && *q != kEsc && !endsEverything(*q) && !(stringIsOSC_ && *q == kBel)) ++q;
        if (q != p) put(std::string_view(p, static_cast<std::size_t>(q - p)));
        p = q;
        if (p < end) {
          const char b = *p++;
          if (b == kEsc) {
            // The string's terminator (ESC \) or a new sequence; either ends
            // it once written.
            escBuf_[0] = kEsc;
            escLen_ = 1;
            state_ = ParserState::stateEscape;
          } else {
            put(std::string_view(&b, 1));
            midSequence_ = false;
            state_ = ParserState::stateGround;
          }
        }
        break;
      }
    }
    if (layoutPending_ && !midSequence_) layout();
  }
  if (state_ == ParserState::stateGround) endOfChunk();
  return chunk.size();
}

void StatusBar::interrupted(char b) {
  // The terminal drops the sequence: the held bytes are dropped here too
  // (written, they would join whatever follows), all but the control bytes
  // carried in them, which have acted.
  cursorChanging();
  putCarriedControls(std::string_view(escBuf_.data(), escLen_));
  escLen_ = 0;
  if (b == kEsc) {
    // What the terminal is inside of ends once the new sequence goes out.
    escBuf_[0] = kEsc;
    escLen_ = 1;
    state_ = ParserState::stateEscape;
    return;
  }
  put(std::string_view(&b, 1));
  midSequence_ = false;
  state_ = ParserState::stateGround;
}

void StatusBar::plainRun(std::string_view run) {
  cursorChanging();
  put(run);
}

void StatusBar::escapeByte(char b) {
  const auto u = static_cast<unsigned char>(b);
  if (b == '[' && escLen_ == 1) {
    escBuf_[escLen_++] = b;
    state_ = ParserState::stateCSI;
    return;
  }
  if (u >= 0x30 && u <= 0x7e) {
    escBuf_[escLen_++] = b;
    escapeDone();
    return;
  }
  if (b == kEsc || endsEverything(b)) {
    interrupted(b);
    return;
  }
  // Intermediate bytes, and control bytes (which act where they stand), are
  // held with the sequence; room is kept for its final byte.
  if ((isIntermediate(u) || u < 0x20 || u == 0x7f) && escLen_ + 1 < kEscBufCap) {
    escBuf_[escLen_++] = b;
    return;
  }
  // A byte no escape sequence takes, or one too many: what is held goes as
  // it came, and a CAN after it ends whatever the terminal made of it.
  cursorChanging();
  put(std::string_view(escBuf_.data(), escLen_));
  put(std::string_view(&b, 1));
  put(std::string_view(&kCan, 1));
  escLen_ = 0;
  midSequence_ = false;
  damaged_ = true;
  loose_ = true;
  state_ = ParserState::stateGround;
}

void StatusBar::escapeDone() {
  const std::string_view seq(escBuf_.data(), escLen_);
  escLen_ = 0;
  state_ = ParserState::stateGround;
  const char final = seq.back();
  char inter = 0;
  for (char c : seq.substr(1, seq.size() - 2)) {
    if (isIntermediate(static_cast<unsigned char>(c))) inter = c;
  }
  auto pass = [&] {
    put(seq);
    midSequence_ = false;
  };
  if (inter == 0) {
    switch (final) {
      case '7':  // DECSC
        pass();
        sessionSaved();
        return;
      case '8':  // DECRC
        pass();
        sessionRestored();
        return;
      case 'c':  // RIS
        cursorChanging();
        pass();
        afterFullReset();
        return;
      case '\\':  // ST, the end of a string
      case '=':   // keypad modes
      case '>':
        pass();
        return;
      case ']':  // OSC, DCS, SOS, PM, APC: a string follows
      case 'P':
      case 'X':
      case '^':
      case '_':
        cursorChanging();
        put(seq);
        // What a device control string draws (an image, say) is not known.
        if (final == 'P') damaged_ = true;
        midSequence_ = true;
        stringIsOSC_ = final == ']';
        state_ = ParserState::stateString;
        return;
      case 'n':  // locking shifts
      case 'o':
      case '|':
      case '}':
      case '~':
        charsetChanged_ = true;
        break;
      default:
        break;
    }
  } else if (inter == '#' && final == '8') {  // DECALN
    cursorChanging();
    pass();
    afterAlignmentFill();
    return;
  } else if (inter >= '(' && inter <= '/' && final != 'B') {  // a character set other than ASCII
    charsetChanged_ = true;
  }
  cursorChanging();
  pass();
}

void StatusBar::controlDone() {
  const std::string_view seq(escBuf_.data(), escLen_);
  escLen_ = 0;
  state_ = ParserState::stateGround;
  if (seq.back() == 'm') {
    // Colours and attributes, the common case: nothing to read.
    cursorChanging();
    put(seq);
    midSequence_ = false;
    return;
  }
  dispatchControl(ControlSequence::parse(seq), seq);
}

void StatusBar::dispatchControl(const ControlSequence& cs, std::string_view seq) {
  // `seq` is empty for a sequence that has gone out already as it came.
  const bool sent = seq.empty();
  auto pass = [&] {
    if (!sent) put(seq);
    midSequence_ = false;
  };
  const bool plain = cs.priv == 0 && cs.inter == 0;
  const bool confined = !inAlt_ && laidOut();
  switch (cs.final) {
    case 'H':  // CUP, HVP, VPA
    case 'f':
    case 'd':
      if (plain && confined) {
        cursorMove(cs, seq);
        return;
      }
      break;
    case 'r':
      if (plain && confined) {  // DECSTBM
        scrollRegion(cs, seq);
        return;
      }
      // XTRESTORE brings modes back unseen; DECCARA changes a rectangle.
      if (cs.priv == '?' || cs.inter == '$') {
        damaged_ = true;
        loose_ = true;
      }
      break;
    case 'J':  // ED, DECSED: the cursor stays
      if (cs.inter == 0 && (cs.priv == 0 || cs.priv == '?')) {
        const std::uint16_t how = cs.count > 0 ? cs.params[0] : 0;
        if (how == 0 || how == 2 || cs.odd) damaged_ = true;
        pass();
        return;
      }
      break;
    case 'K':  // erase in the line, erase characters, reports: the cursor stays
    case 'X':
    case 'n':
    case 'c':
      if (cs.inter == 0) {
        pass();
        return;
      }
      break;
    case 's':  // SCOSC
      if (plain && cs.count == 0) {
        pass();
        sessionSaved();
        return;
      }
      break;
    case 'u':  // SCORC; with a marker, the keyboard protocol's requests
      if (plain && cs.count == 0) {
        pass();
        sessionRestored();
        return;
      }
      if (cs.priv != 0) {
        pass();
        return;
      }
      break;
    case 'h':
    case 'l':
      modes(cs, seq);
      return;
    case 'p':
      if (cs.inter == '!' && cs.priv == 0) {  // DECSTR
        cursorChanging();
        pass();
        afterSoftReset();
        return;
      }
      break;
    case 'x':  // rectangle fills, erases and copies
    case 'z':
    case '{':
    case 'v':
    case 't':
      if (cs.inter == '$') damaged_ = true;
      break;
    default:
      break;
  }
  cursorChanging();
  pass();
}

void StatusBar::putCarriedControls(std::string_view seq) {
  std::string controls;
  for (std::size_t i = 1; i < seq.size(); ++i) {
    if (static_cast<unsigned char>(seq[i]) < 0x20) controls += seq[i];
  }
  if (!controls.empty()) put(controls);
}

void StatusBar::drop(std::string_view seq) {
  putCarriedControls(seq);
  // The sequence's ESC would have ended a string the terminal is inside of.
  if (midSequence_) put(std::string_view(&kCan, 1));
  midSequence_ = false;
}

void StatusBar::cursorMove(const ControlSequence& cs, std::string_view seq) {
  const bool sent = seq.empty();
  const int bottom = scrollBottom();
  cursorChanging();
  if (cs.odd) {
    // Not a move any terminal makes; what one made of it is not known.
    if (sent) {
      loose_ = true;
    } else {
      drop(seq);
    }
    return;
  }
  const int row = cs.param(0, 1);
  if (originMode_) {
    // Rows count from the region's top and stop at its bottom.
    if (!sent) put(seq);
    midSequence_ = false;
    loose_ = false;
    return;
  }
  if (row > bottom) {
    // Below the session's rows: the move stops on their last row.
    if (!sent) putCarriedControls(seq);
    if (cs.final == 'd') {
      put(csi(bottom, 'd'));
    } else {
      put("\x1b[" + std::to_string(bottom) + ";" + std::to_string(cs.param(1, 1)) + "H");
    }
  } else if (!sent) {
    put(seq);
  }
  midSequence_ = false;
  loose_ = std::min(row, bottom) > regionBottom_;
}

void StatusBar::scrollRegion(const ControlSequence& cs, std::string_view seq) {
  const bool sent = seq.empty();
  const int bottom = scrollBottom();
  cursorChanging();
  const int top = cs.param(0, 1);
  const int bot = std::min<int>(cs.param(1, static_cast<std::uint16_t>(bottom)), bottom);
  if (cs.odd || top >= bot) {
    // A terminal of the session's size ignores it. One that has taken it
    // already gets the session's region back.
    if (!sent) {
      drop(seq);
    } else {
      put("\x1b[" + std::to_string(regionTop_) + ";" + std::to_string(regionBottom_) + "r");
      loose_ = false;
    }
    return;
  }
  if (!sent && cs.count >= 2 && cs.params[1] != 0 && cs.params[1] <= bottom) {
    put(seq);  // inside the session's rows as it is
  } else {
    if (!sent) putCarriedControls(seq);
    put("\x1b[" + std::to_string(top) + ";" + std::to_string(bot) + "r");
  }
  midSequence_ = false;
  regionTop_ = top;
  regionBottom_ = bot;
  loose_ = false;  // the cursor is home
}

void StatusBar::modes(const ControlSequence& cs, std::string_view seq) {
  const bool sent = seq.empty();
  auto pass = [&] {
    if (!sent) put(seq);
    midSequence_ = false;
  };
  if (cs.priv != '?' || cs.inter != 0 || cs.odd) {
    pass();  // the terminal's own modes (insert, new line): nothing kept here
    return;
  }
  const bool set = cs.final == 'h';
  const bool alt = cs.hasParam(47) || cs.hasParam(1047) || cs.hasParam(1049);
  const bool save = cs.hasParam(1048);
  const bool origin = cs.hasParam(6);
  const bool columns = cs.hasParam(3);
  if (alt && !set && inAlt_) {
    leaveAltBefore();
    pass();
    leaveAltAfter(cs.hasParam(1049));
    return;
  }
  // Origin mode and column mode home the cursor; the alternate screen
  // changes what the slot holds.
  if (alt || origin || columns) cursorChanging();
  pass();
  if (save) {
    if (set) {
      sessionSaved();
    } else {
      sessionRestored();
    }
  }
  if (origin) {
    originMode_ = set;
    loose_ = false;
  }
  if (alt && set) enterAlt();
  if (columns && !inAlt_ && laidOut()) {
    // Column mode clears the screen and resets the margins where the
    // terminal honours it, and does nothing where it does not.
    damaged_ = true;
    resetRegionKeepingCursor();
  }
}

void StatusBar::sessionSaved() {
  slotOwned_ = true;
  slotSynced_ = true;
  savedLoose_ = loose_;
  savedBottom_ = scrollBottom();
  savedOrigin_ = originMode_;
}

void StatusBar::sessionRestored() {
  if (slotOwned_) {
    originMode_ = savedOrigin_;
    // A position saved in a taller area may now lie under the session's rows.
    loose_ = savedLoose_ || savedBottom_ > scrollBottom();
  } else {
    loose_ = true;  // whatever the slot held
  }
  slotSynced_ = true;
}

void StatusBar::cursorChanging() {
  if (damaged_ && slotOwned_ && slotSynced_ && !midSequence_ && canDraw()) drawBar();
  slotSynced_ = false;
}

void StatusBar::endOfChunk() {
  if (!canDraw() || midSequence_) return;
  if (loose_ || !laidOut()) damaged_ = true;
  if (damaged_ && slotFree()) drawBar();
}

bool StatusBar::redrawDeferred() const {
  return damaged_ && canDraw() && !midSequence_;
}

void StatusBar::redrawNow() {
  if (redrawDeferred()) drawBar();
}

void StatusBar::afterFullReset() {
  // The terminal is as new: whole-screen region, cleared, cursor home, no
  // saved cursor, default modes.
  slotOwned_ = false;
  slotSynced_ = false;
  originMode_ = false;
  charsetChanged_ = false;
  loose_ = false;
  altStale_ = false;
  const bool wasAlt = inAlt_;
  if (inAlt_) {
    // Terminals differ on whether a reset leaves the alternate screen; this
    // one does, as a reset terminal is on its normal screen.
    inAlt_ = false;
    put("\x1b[?1049l\x1b[2J");
  }
  if (laidOut()) setScrollRegion();  // homes the cursor, where the reset put it
  damaged_ = true;
  if (canDraw()) drawBar();
  if (wasAlt) pushResize(cols_, laidOut() ? rows_ - 1 : rows_);
}

void StatusBar::afterSoftReset() {
  // The margins are reset to the whole screen and the saved cursor to
  // home; the cursor stays.
  slotOwned_ = false;
  originMode_ = false;
  charsetChanged_ = false;
  if (!inAlt_ && laidOut()) resetRegionKeepingCursor();
}

void StatusBar::afterAlignmentFill() {
  // The screen is full of E's, the margins reset, the cursor home.
  if (inAlt_ || !laidOut()) return;
  setScrollRegion();
  loose_ = false;
  damaged_ = true;
  clearBelow_ = true;
}

void StatusBar::enterAlt() {
  if (inAlt_) return;
  inAlt_ = true;
  altLoose_ = loose_;
  put("\x1b[r");
  pushResize(cols_, rows_);
}

void StatusBar::leaveAltBefore() {
  // The region is set while still on the alternate screen: setting it homes
  // that screen's cursor, and the normal screen's comes back as it was.
  if (laidOut()) setScrollRegion();
}

void StatusBar::leaveAltAfter(bool restoresCursor) {
  inAlt_ = false;
  slotSynced_ = false;
  if (!enabled_ || rows_ < kMinBarRows) return;
  if (!laidOut()) {
    pushResize(cols_, rows_);
    damaged_ = true;
    return;
  }
  loose_ = restoresCursor && altLoose_;
  if (altStale_) {
    // The window or the session's size changed meanwhile: the normal screen
    // still has the old layout.
    altStale_ = false;
    layoutWhenSafe();
  } else {
    damaged_ = true;
  }
  pushResize(cols_, rows_ - 1);
}

void StatusBar::applyEffectiveSize(std::uint16_t cols, std::uint16_t rows) {
  effCols_ = cols;
  effRows_ = rows;
  effStale_ = false;
  if (!enabled_ || left_ || !laidOut()) return;
  if (inAlt_) {
    altStale_ = true;
    return;
  }
  layoutWhenSafe();
}

std::pair<std::uint16_t, std::uint16_t> StatusBar::resize() {
  int cols = 0, rows = 0;
  if (!querySize(&cols, &rows)) return {0, 0};
  cols_ = cols;
  rows_ = rows;
  const auto full = std::pair{static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_)};
  if (!enabled_ || left_) return full;
  if (inAlt_ || !laidOut()) {
    reported(cols_, rows_);
    if (inAlt_) {
      altStale_ = true;
    } else {
      layoutWhenSafe();
    }
    return full;
  }
  reported(cols_, rows_ - 1);
  layoutWhenSafe();
  return {static_cast<std::uint16_t>(cols_), static_cast<std::uint16_t>(rows_ - 1)};
}

void StatusBar::layoutWhenSafe() {
  // Inside a string or an overlong sequence, anything written would become
  // part of it.
  if (midSequence_) {
    layoutPending_ = true;
    return;
  }
  layout();
}

void StatusBar::layout() {
  layoutPending_ = false;
  if (!enabled_ || left_ || inAlt_) return;
  if (laidOut()) {
    relay();
    return;
  }
  // The whole screen scrolls now, the bar's row with it; the session's
  // cursor stays where it is (setting a region homes it).
  if (!slotFree()) slotOwned_ = false;
  put(std::string(kSaveCursor) + "\x1b[r" + std::string(kRestoreCursor));
  slotSynced_ = true;
  regionTop_ = 1;
  regionBottom_ = rows_;
  damaged_ = true;
}

void StatusBar::setScrollRegion() {
  put("\x1b[1;" + std::to_string(scrollBottom()) + "r");
  regionTop_ = 1;
  regionBottom_ = scrollBottom();
}

void StatusBar::resetRegionKeepingCursor() {
  if (!slotFree()) slotOwned_ = false;  // cannot wait: the session's save is given up
  put(std::string(kSaveCursor) + "\x1b[1;" + std::to_string(scrollBottom()) + "r" +
      std::string(kRestoreCursor));
  slotSynced_ = true;
  regionTop_ = 1;
  regionBottom_ = scrollBottom();
}

void StatusBar::relay() {
  const int bottom = scrollBottom();
  const int below = rows_ - bottom;  // rows under the session's area, the bar's row among them
  // The terminal has already reset the region, so this cannot wait for the
  // slot: a position the session saved and moved away from is given up.
  if (!slotFree()) slotOwned_ = false;
  // Each change of the scroll region homes the cursor, so the session's
  // cursor (position and attributes) is saved before it and restored after.
  std::string seq;
  seq.append(kSaveCursor).append("\x1b[r").append(kRestoreCursor);
  // With the whole screen scrolling, `below` indexes and as many rows up
  // leave a cursor inside the session's area where it was, and bring one
  // under the area (the terminal keeps the cursor on its text when the
  // window shrinks, possibly onto the bar's row) up to the area's last row,
  // scrolling the screen up by as many rows so that its text goes with it.
  // A position the session saved at the cursor is saved again where the
  // cursor went, with its text.
  for (int i = 0; i < below; ++i) seq.append(kIndex);
  seq.append(csi(below, 'A')).append(kSaveCursor);
  // The rows under the cursor's row are erased, in the default colours:
  // they hold what the window change left of the old bar, wherever the
  // terminal put it (on its old row, on the row the window grew or shrank
  // to, split over two rows by a narrower window), and anything outside the
  // session's area.
  seq.append("\x1b[0m\r\x1b[B\x1b[J");
  seq.append("\x1b[1;" + std::to_string(bottom) + "r").append(kRestoreCursor);
  put(seq);
  slotSynced_ = true;
  regionTop_ = 1;
  regionBottom_ = bottom;
  loose_ = false;
  damaged_ = true;
  drawBar();
}

void StatusBar::drawBar() {
  if (!canDraw()) return;
  // Reached with the slot taken only when the redraw cannot wait longer.
  if (!slotFree()) slotOwned_ = false;
  damaged_ = false;
  const auto [text, width] = cutRunes(barText_, cols_);
  put(kSaveCursor);
  std::string setup;
  // The bar's row is addressed from the screen's top, in ASCII.
  if (originMode_) setup += "\x1b[?6l";
  if (charsetChanged_) setup += "\x1b(B\x0f";
  const int bottom = scrollBottom();
  if (clearBelow_) {
    clearBelow_ = false;
    if (laidOut()) setup += "\x1b[" + std::to_string(bottom + 1) + ";1H\x1b[0m\x1b[J";
  }
  std::string notice;
  bool noticeOnBarRow = false;
  if (noticeShown()) {
    notice = noticeText(effCols_, effRows_);
    if (bottom + 1 < rows_) {
      setup += "\x1b[" + std::to_string(bottom + 1) + ";1H\x1b[0m\x1b[2K\x1b[2m" +
               std::string(cutRunes(notice, cols_).first) + "\x1b[0m";
    } else {
      // Only the width is smaller: the notice takes the right of the bar's
      // row when it fits there with a gap.
      noticeOnBarRow = cols_ >= width + 3 + static_cast<int>(notice.size());
    }
  }
  if (!setup.empty()) put(setup);
  put("\x1b[" + std::to_string(rows_) + ";1H\x1b[0m\x1b[48;5;236m\x1b[38;5;117m");
  put(text);
  if (noticeOnBarRow) {
    const int gap = cols_ - width - static_cast<int>(notice.size()) - 1;
    put(std::string(static_cast<std::size_t>(gap), ' ') + "\x1b[2m" + notice + " ");
  } else if (cols_ > width) {
    put(std::string(static_cast<std::size_t>(cols_ - width), ' '));
  }
  put("\x1b[0m\x1b"
      "8");
  slotSynced_ = true;
}

void StatusBar::leave() {
  if (left_ || !entered_) {
    left_ = true;
    return;
  }
  const bool notice = noticeShown() && scrollBottom() + 1 < rows_;
  const int noticeRow = scrollBottom() + 1;
  left_ = true;
  if (!enabled_) return;
  // A string or sequence the session left open would swallow what follows.
  if (midSequence_) put(std::string_view(&kCan, 1));
  put("\x1b[r");
  if (notice && !inAlt_) put("\x1b[" + std::to_string(noticeRow) + ";1H\x1b[2K");
  if (rows_ > 0) put("\x1b[" + std::to_string(rows_) + ";1H\x1b[2K");
  put("\r");
}

}  // namespace quillvex::attach
