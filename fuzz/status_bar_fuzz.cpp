// The status bar's escape-sequence parser and output filter: a session's
// output, cut into chunks at random, goes through one StatusBar on a real
// terminal (a PTY) of the size the input names, with window changes and
// negotiated sizes in between. The parser's state is carried across chunks.
// Property beyond "no crash": the filter adds the bar's own pieces but never
// drops, reorders or changes a byte of the session's output; only an escape
// sequence still unfinished at the end may be held back.
//
// The bar's pieces are told from the session's by their shape: the session's
// bytes reach the writer as plain runs (no ESC), a lone ESC, the byte after
// it, or a whole (or overlong) control sequence; the bar's drawing begins
// with a piece that is exactly ESC 7 and ends with one that is exactly
// ESC [ 0 m ESC 8, its layouts begin with ESC 7 and more, and the reset of
// the scroll region on entering the alternate screen comes just before the
// size report that goes with it.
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

struct Piece {
  std::string bytes;
  bool bar = false;
};

// Collects the writer's pieces and marks the bar's own.
struct Screen {
  std::vector<Piece> pieces;
  bool barShown = false;  // without the bar, every piece is the session's
  bool inDrawing = false;

  void put(std::string_view bytes) {
    const bool bar = barShown && isBarPiece(bytes);
    pieces.push_back(Piece{std::string(bytes), bar});
  }

  bool isBarPiece(std::string_view bytes) {
    if (inDrawing) {
      if (bytes ==
          "\x1b[0m\x1b"
          "8")
        inDrawing = false;
      return true;
    }
    if (bytes ==
        "\x1b"
        "7") {
      inDrawing = true;
      return true;
    }
    return bytes.size() > 2 && bytes.starts_with(
                                   "\x1b"
                                   "7");
  }

  // A size report: the scroll-region reset just before it is the bar's.
  void reported() {
    if (barShown && !pieces.empty() && !pieces.back().bar && pieces.back().bytes == "\x1b[r") {
      pieces.back().bar = true;
    }
  }

  std::string sessionBytes() const {
    std::string out;
    for (const Piece& p : pieces) {
      if (!p.bar) out += p.bytes;
    }
    return out;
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
  screen.barShown = cols >= 10 && rows >= 3;
  attach::StatusBar bar(
      [&screen](std::string_view bytes) -> quillvex::base::Result<std::size_t> {
        screen.put(bytes);
        return bytes.size();
      },
      terminalFd(), [&screen](std::uint16_t, std::uint16_t) { screen.reported(); },
      "fuzz-session-id");
  const bool barShown = screen.barShown;
  const auto [sessionCols, sessionRows] = bar.enter();
  check(sessionCols == cols && sessionRows == (barShown ? rows - 1 : rows),
        "the session gets the area above the bar");
  screen.pieces.clear();  // the screen's layout

  for (std::string_view chunk : draw.split(output, draw.between(1, 128))) {
    auto r = bar.write(chunk);
    check(r.has_value() && *r == chunk.size(), "a chunk is taken whole");
    switch (draw.next() % 8) {
      case 0:
        bar.applyEffectiveSize(static_cast<std::uint16_t>(draw.between(0, 220)),
                               static_cast<std::uint16_t>(draw.between(0, rows + 2)));
        break;
      case 1:
        setWindow(static_cast<int>(draw.between(1, 200)), static_cast<int>(draw.between(1, 60)));
        bar.resize();
        break;
      default:
        break;
    }
  }

  const std::string shown = screen.sessionBytes();
  check(output.starts_with(shown), "the session's bytes pass in order and unchanged");
  const std::string_view held = output.substr(shown.size());
  if (!barShown) check(held.empty(), "without the bar output passes untouched");
  check(held.empty() || (held.front() == '\x1b' && held.size() < 64),
        "only an unfinished escape sequence is held back");
  bar.leave();
  return 0;
}
