// The status bar's escape-sequence parser and output filter: a session's
// output, cut into chunks at random, goes through one StatusBar on a real
// terminal (a PTY) of the size the input names, with window changes and
// negotiated sizes in between. The parser's state is carried across chunks.
// Properties beyond "no crash":
//
//  - the session's text (the printable bytes outside escape sequences and
//    strings) reaches the terminal unchanged and in order: the filter
//    rewrites, adds or drops sequences only, and holds back nothing but an
//    unfinished one;
//  - while the bar is laid out and the session is not on the alternate
//    screen, no absolute cursor move and no scroll region that the terminal
//    receives (from the session or from the bar, its own drawings aside)
//    reaches below the session's area.
//
// The bar's drawings are told from the rest by their shape: one begins with
// a piece that is exactly ESC 7 and ends with one that is exactly
// ESC [ 0 m ESC 8. Every other piece is read as the terminal would read it.
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attach/status_bar.h"
#include "fuzz_support.h"

namespace {

using quillvex::fuzz::check;
namespace attach = quillvex::attach;

// The terminal the bar measures; made once for the whole run.
int terminalFd() {
  static const int fd = [] {
    int controller = -1, terminal = -1;
    if (::openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0) std::abort();
    return terminal;
  }();
  return fd;
}

void setWindow(int cols, int rows) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  if (::ioctl(terminalFd(), TIOCSWINSZ, &ws) != 0) std::abort();
}

// The printable bytes of a stream outside escape sequences and strings, as a
// terminal tells them apart (a reading of its own, apart from the filter's).
class TextOf {
 public:
  void feed(std::string_view bytes) {
    for (char b : bytes) step(b);
  }
  const std::string& text() const { return text_; }

 private:
  enum class State { ground, escape, csi, string };

  void step(char b) {
    const auto u = static_cast<unsigned char>(b);
    if (b == 0x18 || b == 0x1a) {  // CAN, SUB
      state_ = State::ground;
      return;
    }
    if (b == 0x1b) {
      state_ = State::escape;
      held_ = 1;
      return;
    }
    switch (state_) {
      case State::ground:
        if (u >= 0x20 && u != 0x7f) text_ += b;
        return;
      case State::escape:
        if (b == '[' && held_ == 1) {
          state_ = State::csi;
        } else if (u >= 0x30 && u <= 0x7e) {
          const bool string =
              held_ == 1 && (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_');
          state_ = string ? State::string : State::ground;
          osc_ = b == ']';
        } else if ((u < 0x30 || u == 0x7f) && held_ + 1 < 64) {
          ++held_;  // intermediate and control bytes stay with the sequence
        } else {
          state_ = State::ground;  // taken with the sequence, which ends
        }
        return;
      case State::csi:
        if (u >= 0x40 && u <= 0x7e) state_ = State::ground;
        return;
      case State::string:
        if (osc_ && b == 0x07) state_ = State::ground;
        return;
    }
  }

  State state_ = State::ground;
  int held_ = 0;
  bool osc_ = false;
  std::string text_;
};

// What the terminal is sent, piece by piece, with the layout the target had
// set when each piece came; read at the end.
struct Screen {
  struct Piece {
    std::string bytes;
    int bottom = 0;        // the session area's last row then
    bool laidOut = false;  // whether the bar's layout applied then
  };

  // The terminal's size and the session's negotiated rows, as the target
  // set them; whether the bar was shown at all.
  int cols = 0, rows = 0, effRows = 0;
  bool barShown = false;
  std::vector<Piece> pieces;

  void put(std::string_view bytes) {
    const int bottom = effRows != 0 && effRows < rows - 1 ? effRows : rows - 1;
    pieces.push_back({std::string(bytes), bottom, barShown && cols >= 10 && rows >= 3});
  }

  // Whether pieces[i] begins one of the bar's drawings: a save of the
  // cursor, perhaps one piece of setup, then the move to the bar's row with
  // its colours, all in one piece.
  bool drawingAt(std::size_t i) const {
    auto save = [&](std::size_t k) {
      return k < pieces.size() && pieces[k].bytes ==
                                      "\x1b"
                                      "7";
    };
    auto barRow = [&](std::size_t k) {
      return k < pieces.size() &&
             pieces[k].bytes.find(";1H\x1b[0m\x1b[48;5;236m\x1b[38;5;117m") != std::string::npos;
    };
    return save(i) && (barRow(i + 1) || (!save(i + 1) && barRow(i + 2)));
  }

  // The session's text as the terminal got it, checking on the way that no
  // move or region reaches below the session's area.
  std::string read() const {
    TextOf text;
    bool inAlt = false;
    bool originMode = false;  // ever set: absolute rows are then the region's
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (barShown && drawingAt(i)) {
        while (i < pieces.size() && pieces[i].bytes !=
                                        "\x1b[0m\x1b"
                                        "8")
          ++i;
        continue;
      }
      const Piece& p = pieces[i];
      const std::string_view bytes = p.bytes;
      text.feed(bytes);
      if (!barShown) continue;
      // The bar's own whole-screen region goes with entering the alternate
      // screen (the session's is rewritten outside it).
      if (bytes == "\x1b[r") inAlt = true;
      if (bytes ==
              "\x1b"
              "c" ||
          bytes.find("\x1b[?1049l\x1b[2J") != std::string_view::npos) {
        inAlt = false;
      }
      // A whole control sequence on its own.
      if (bytes.size() < 3 || !bytes.starts_with("\x1b[") ||
          bytes.find('\x1b', 1) != std::string_view::npos) {
        continue;
      }
      const auto cs = attach::ControlSequence::parse(bytes);
      if (cs.final == 0) continue;
      const auto [enter, leave] = attach::StatusBar::classifyCSI(bytes);
      if (enter) inAlt = true;
      if (leave) inAlt = false;
      if (cs.priv == '?' && cs.hasParam(6)) originMode = true;
      if (inAlt || !p.laidOut || cs.priv != 0 || cs.inter != 0 || cs.odd) continue;
      if ((cs.final == 'H' || cs.final == 'f' || cs.final == 'd') && !originMode) {
        check(cs.param(0, 1) <= p.bottom, "no absolute move reaches below the session's area");
      }
      if (cs.final == 'r') {
        check(cs.count >= 2 && cs.params[1] != 0 && cs.params[1] <= p.bottom,
              "no scroll region reaches below the session's area");
      }
    }
    return text.text();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int cols = data[0] % 200 + 1;
  const int rows = data[1] % 60 + 1;
  const std::string_view output = quillvex::fuzz::asText(data + 2, size - 2);
  quillvex::fuzz::Draw draw(quillvex::fuzz::asText(data, size));
  setWindow(cols, rows);

  Screen screen;
  screen.cols = cols;
  screen.rows = rows;
  screen.barShown = cols >= 10 && rows >= 3;
  attach::StatusBar bar(
      [&screen](std::string_view bytes) -> quillvex::base::Result<std::size_t> {
        screen.put(bytes);
        return bytes.size();
      },
      terminalFd(), {}, "fuzz-session-id");
  const bool barShown = screen.barShown;
  const auto [sessionCols, sessionRows] = bar.enter();
  check(sessionCols == cols && sessionRows == (barShown ? rows - 1 : rows),
        "the session gets the area above the bar");

  for (std::string_view chunk : draw.split(output, draw.between(1, 128))) {
    auto r = bar.write(chunk);
    check(r.has_value() && *r == chunk.size(), "a chunk is taken whole");
    switch (draw.next() % 8) {
      case 0: {
        const auto effRows = static_cast<std::uint16_t>(draw.between(0, rows + 2));
        bar.applyEffectiveSize(static_cast<std::uint16_t>(draw.between(0, 220)), effRows);
        screen.effRows = effRows;
        break;
      }
      case 1:
        screen.cols = static_cast<int>(draw.between(1, 200));
        screen.rows = static_cast<int>(draw.between(1, 60));
        setWindow(screen.cols, screen.rows);
        bar.resize();
        break;
      case 2:
        if (bar.redrawDeferred()) bar.redrawNow();
        break;
      default:
        break;
    }
  }

  TextOf sent;
  sent.feed(output);
  check(sent.text() == screen.read(),
        "the session's text passes unchanged and in order, and only an unfinished sequence is "
        "held back");
  bar.leave();
  return 0;
}
