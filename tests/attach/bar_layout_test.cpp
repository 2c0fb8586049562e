// The status bar's layout against whatever a session prints, seen on a real
// terminal emulator: the built program runs `attach` inside a pane of a
// private tmux server against a stand-in agent, and the test reads the
// pane's screen and cursor from tmux. Each case puts some hostile output on
// the stream (a full reset, a scroll region reaching the bar's row, a move
// onto it, an erase of the display, the alternate screen, a window change in
// the middle of it all), then many ordinary lines and a prompt. The bar must
// be on the last row and nowhere else, the session's last line on the row
// above the cursor inside the session's area, and nothing of the session's
// under that area.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attach/screen_agent.h"
#include "support/testenv.h"
#include "support/tmux_pane.h"

namespace quillvex::attach {
namespace {

using testing::barAt;
using testing::barsShown;
using Screen = testing::PaneLook;

constexpr int kCols = 100;
constexpr int kRows = 30;

// One attach in a pane of kCols x kRows: the agent, the pane, and the first
// size frame seen.
struct Attached {
  Attached(const std::string& tmux, bool follow, testing::Listed listed = {})
      : agent(home.runtimeDir() + "/quillvex-agent.sock", follow, listed),
        pane(tmux, home.env({{"TMUX", std::nullopt}, {"TERM", "xterm-256color"}}),
             {testing::programPath(), "attach", "4f1d"}, kCols, kRows) {
    ready = agent.waitSize(kCols, kRows - 1);
  }
  testing::TestHome home;
  testing::ScreenAgent agent;
  testing::TmuxPane pane;
  bool ready = false;
};

// Forty numbered lines and a prompt, in one chunk.
std::string manyLines() {
  std::string out;
  for (int i = 1; i <= 40; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out + "$ ";
}

// The screen after manyLines() on a terminal `rows` high whose session area
// is rows 0 .. bottom-1 (0-based), with `notice` (when not empty) on the
// row under the area: one bar, on the last row; the prompt at the cursor
// inside the area, the last line right above it; under the area only the
// notice.
bool settled(const Screen& s, int cols, int rows, int bottom, const std::string& notice) {
  if (s.width != cols || s.height != rows || std::ssize(s.rows) != rows) return false;
  if (!barAt(s, rows - 1) || barsShown(s) != 1) return false;
  if (s.cy < 1 || s.cy >= bottom || s.cx != 2) return false;
  if (s.rows[s.cy] != "$" || s.rows[s.cy - 1] != "line 40") return false;
  for (int row = bottom; row < rows - 1; ++row) {
    const std::string want = row == bottom ? notice : std::string();
    if (s.rows[row] != want) return false;
  }
  return true;
}

TEST(BarLayoutTest, NoOutputBreaksTheLayout) {
  const std::string tmux = testing::findTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";

  struct Case {
    std::string name;
    std::vector<std::string> before;  // chunks before the window change (if any)
    std::vector<std::string> after;   // chunks after it
    int cols = 0, rows = 0;           // the window change; 0: none
    std::string mark;                 // shown once `before` is taken, ahead of the change
    bool onAlt = false;               // the change comes on the alternate screen
    int viewerRows = 0;               // a smaller viewer holds the session to this; 0: none
  } cases[] = {
      {"a full reset",
       {"text\r\n\x1b"
        "c"},
       {}},
      {"what the reset command prints",
       {"\x1b"
        "c\x1b]104\x07\x1b[!p\x1b[?3;4l\x1b[4l\x1b>"},
       {}},
      {"a scroll region reaching the bar's row", {"\x1b[1;30r"}, {}},
      {"a scroll region of the whole screen", {"\x1b[r"}, {}},
      {"a scroll region past the screen's end", {"\x1b[5;999r"}, {}},
      {"a small scroll region", {"\x1b[3;8r"}, {}},
      {"a move onto the bar's row and text there", {"\x1b[30;1Hon the bar's row"}, {}},
      {"a move far beyond the screen", {"\x1b[999;999Hx"}, {}},
      {"a line position on the bar's row", {"\x1b[30dx"}, {}},
      {"an erase of the display", {"some text\x1b[2J"}, {}},
      {"an erase from the middle down", {"\x1b[5;1H\x1b[J"}, {}},
      {"an erase of the display away from a saved cursor",
       {"\x1b"
        "7\x1b[5;1Hx\x1b[2J"},
       {}},
      {"a screen alignment fill", {"\x1b#8"}, {}},
      {"a screen filled with text", {"\x1b[H" + std::string(kCols * kRows, 'x')}, {}},
      {"a full-screen program writing on its last row",
       {"\x1b[?1049h\x1b[2J\x1b[30;1Hits status line", "\x1b[?1049l"},
       {}},
      {"a full reset on the alternate screen",
       {"\x1b[?1049hfull screen",
        "\x1b"
        "c"},
       {}},
      {"a move cut short by an ESC", {"\x1b[3\x1b[30;1Hx"}, {}},
      {"a move after a lone ESC", {"\x1b\x1b[30;1Hx"}, {}},
      {"an overlong move", {"\x1b[" + std::string(70, '0') + "30;1Hx"}, {}},
      {"a move with a control byte inside", {"\x1b[3\r0;1Hx"}, {}},
      {"a move split over two chunks", {"\x1b[3", "0;1Hx"}, {}},
      {"origin mode and a move far down", {"\x1b[?6h\x1b[99;1Hx"}, {}},
      {"a window change inside a move", {"mark\x1b[3"}, {"0;1Hx"}, 90, 26, "mark"},
      {"a window change inside a title", {"mark\x1b]0;a ti"}, {"tle\x07"}, 110, 34, "mark"},
      {"a window change on the alternate screen",
       {"\x1b[?1049h\x1b[2Jmark"},
       {"\x1b[?1049l"},
       90,
       24,
       "mark",
       true},
      {"a window change after a region reaching the bar's row",
       {"\x1b[1;30rmark"},
       {},
       100,
       36,
       "mark"},
      {"a smaller viewer, then a region reaching the bar's row",
       {"\x1b[1;30r"},
       {},
       0,
       0,
       "",
       false,
       20},
      {"a smaller viewer, then a move below its rows", {"\x1b[25;1Hx"}, {}, 0, 0, "", false, 20},
      {"a smaller viewer, then an erase of the display", {"\x1b[2J"}, {}, 0, 0, "", false, 20},
      {"a smaller viewer, then a full reset",
       {"\x1b"
        "c"},
       {},
       0,
       0,
       "",
       false,
       20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a(tmux, c.viewerRows == 0);
    ASSERT_TRUE(a.ready);
    if (c.viewerRows != 0) a.agent.sendUpdate(kCols, c.viewerRows);
    a.agent.sendOutput("a prompt before\r\n$ ");
    for (const auto& chunk : c.before) a.agent.sendOutput(chunk);
    int cols = kCols, rows = kRows;
    if (c.cols != 0) {
      // The window changes once the client has taken what came before.
      const auto marked = a.pane.waitFor(
          [&](const Screen& s) {
            for (const auto& row : s.rows) {
              if (row.find(c.mark) != std::string::npos) return true;
            }
            return false;
          },
          "the mark");
      if (!marked) continue;
      cols = c.cols;
      rows = c.rows;
      a.pane.resize(cols, rows);
      ASSERT_TRUE(a.agent.waitSize(cols, c.onAlt ? rows : rows - 1));
    }
    for (const auto& chunk : c.after) a.agent.sendOutput(chunk);
    a.agent.sendOutput(manyLines());
    const int bottom = c.viewerRows != 0 ? c.viewerRows : rows - 1;
    const std::string notice = c.viewerRows != 0 ? "session 100x" + std::to_string(c.viewerRows) +
                                                       ", set by a smaller viewer"
                                                 : "";
    a.pane.waitFor([&](const Screen& s) { return settled(s, cols, rows, bottom, notice); },
                   "the bar on the last row and the last line above the prompt");
  }
}

// The bar leaves the session's saved cursor alone: a position saved in one
// chunk and restored in a later one is where the session saved it, whatever
// came between, a redraw of the bar included.
TEST(BarLayoutTest, TheSessionsSavedCursorIsItsOwn) {
  const std::string tmux = testing::findTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";

  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string firstRow;  // what rows 0 and 9 show at the end
    std::string tenthRow = "         X";
  } cases[] = {
      {"save and restore",
       {"AAA\x1b"
        "7",
        "\x1b[10;10HX",
        "\x1b"
        "8BBB"},
       "AAABBB"},
      {"the other save and restore", {"AAA\x1b[s", "\x1b[10;10HX", "\x1b[uBBB"}, "AAABBB"},
      {"an erase of the display between them",
       {"AAA\x1b"
        "7",
        "\x1b[10;10HX\x1b[J",
        "\x1b"
        "8BBB"},
       "AAABBB"},
      {"an erase right after the restore",
       {"AAA\x1b"
        "7",
        "\x1b[10;10HX",
        "\x1b"
        "8\x1b[J",
        "BBB"},
       "AAABBB",
       ""},
      {"one save, many restores",
       {"AAA\x1b"
        "7",
        "\x1b[10;10HX",
        "\x1b"
        "8 10%",
        "\x1b"
        "8 20%\x1b[J\x1b[10;10HX",
        "\x1b"
        "8 30%"},
       "AAA 30%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a(tmux, true);
    ASSERT_TRUE(a.ready);
    for (const auto& chunk : c.chunks) a.agent.sendOutput(chunk);
    a.pane.waitFor(
        [&](const Screen& s) {
          return std::ssize(s.rows) == kRows && s.rows[0] == c.firstRow &&
                 s.rows[9] == c.tenthRow && barAt(s, kRows - 1) && barsShown(s) == 1;
        },
        "the text restored where it was saved, and the bar");
  }
}

// A smaller viewer's size is told on the screen: a dim line under the
// session's area (or at the right of the bar's row when only the width is
// smaller), gone once this terminal sets the size again.
TEST(BarLayoutTest, ASmallerViewerIsShownAsSettingTheSize) {
  const std::string tmux = testing::findTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";

  Attached a(tmux, false);
  ASSERT_TRUE(a.ready);
  a.agent.sendOutput("$ ");
  const std::string notice = "session 60x20, set by a smaller viewer";
  a.agent.sendUpdate(60, 20);
  a.pane.waitFor(
      [&](const Screen& s) {
        return std::ssize(s.rows) == kRows && s.rows[0] == "$" && s.rows[20] == notice &&
               barAt(s, kRows - 1) && s.cy == 0 && s.cx == 2;
      },
      "the notice under the session's 20 rows");

  // The window grows: the other viewer still holds the session.
  a.pane.resize(120, 40);
  ASSERT_TRUE(a.agent.waitSize(120, 39));
  a.pane.waitFor(
      [&](const Screen& s) {
        return std::ssize(s.rows) == 40 && s.rows[20] == notice && barAt(s, 39) &&
               barsShown(s) == 1;
      },
      "the notice kept after a window change");

  // Only narrower: the notice moves to the right of the bar's row.
  a.agent.sendUpdate(80, 39);
  a.pane.waitFor(
      [&](const Screen& s) {
        return std::ssize(s.rows) == 40 && s.rows[20].empty() && barAt(s, 39) &&
               s.rows[39].find("session 80x39, set by a smaller viewer") != std::string::npos;
      },
      "the notice on the bar's row");

  // The other viewer left: no notice.
  a.agent.sendUpdate(120, 39);
  a.pane.waitFor(
      [&](const Screen& s) {
        return std::ssize(s.rows) == 40 && barAt(s, 39) &&
               s.rows[39].find("smaller viewer") == std::string::npos;
      },
      "no notice once this terminal sets the size");
}

// Attaching to a session that other viewers hold smaller: the agent sends no
// update (the size does not change), so the size the list gave is the
// session's; a size left by viewers that are gone is not.
TEST(BarLayoutTest, AttachingToASessionHeldSmallerShowsItAtOnce) {
  const std::string tmux = testing::findTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";

  struct Case {
    std::string name;
    int subscribers;
    int bottom;  // the session area's rows
    std::string notice;
  } cases[] = {
      {"another viewer watches", 1, 20, "session 60x20, set by a smaller viewer"},
      {"nobody watches", 0, kRows - 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attached a(tmux, c.subscribers == 0, {.cols = 60, .rows = 20, .subscribers = c.subscribers});
    ASSERT_TRUE(a.ready);
    a.agent.sendOutput(manyLines());
    a.pane.waitFor([&](const Screen& s) { return settled(s, kCols, kRows, c.bottom, c.notice); },
                   "the session's area and the notice");
  }
}

}  // namespace
}  // namespace quillvex::attach
