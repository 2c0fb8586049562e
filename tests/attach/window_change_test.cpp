// A window change, seen on a real terminal emulator: the built program runs
// `attach` inside a pane of a private tmux server against a stand-in agent in
// the test process, and the test reads the pane's screen and cursor from
// tmux. A change of the window must leave the session's text and cursor where
// they were (or move them up together, never onto the bar's row), and leave
// exactly one bar on the screen, on the last row.
#include <algorithm>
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
using Screen = testing::PaneLook;

// The rows above the bar of a screen `rows` high, with the session's area
// rows 0 .. bottom-1, that is `before` changed by nothing but scrolling up
// `shift` rows (for the window change) and `more` output at the cursor
// (more[0] on the cursor's row, the rest on lines of their own): the text
// down to the cursor's row kept, the new lines after it, blank rows, and
// under the area `notice` when it is not empty.
std::vector<std::string> expectedAfter(const Screen& before, int shift, int rows, int bottom,
                                       const std::vector<std::string>& more,
                                       const std::string& notice) {
  std::vector<std::string> text(before.rows.begin() + shift, before.rows.begin() + before.cy + 1);
  // The cursor's row goes on at the cursor; tmux cuts trailing blanks.
  text.back().resize(static_cast<std::size_t>(std::max<int>(before.cx, std::ssize(text.back()))),
                     ' ');
  text.back() += more.front();
  text.back().erase(text.back().find_last_not_of(' ') + 1);
  text.insert(text.end(), more.begin() + 1, more.end());
  // The region scrolls within itself.
  if (std::ssize(text) > bottom) text.erase(text.begin(), text.end() - bottom);
  text.resize(static_cast<std::size_t>(rows - 1));
  if (!notice.empty() && bottom < rows - 1) text[static_cast<std::size_t>(bottom)] = notice;
  return text;
}

TEST(WindowChangeTest, KeepsTheSessionsTextAndCursorAndOneBar) {
  const std::string tmux = testing::findTmux();
  if (tmux.empty()) GTEST_SKIP() << "tmux is not installed";

  struct Case {
    std::string name;
    int viewerRows;  // the rows a smaller viewer holds the session to; 0: none
    int lines;       // lines printed before the prompt
    int cols, rows;  // the window after the change
  } cases[] = {
      {"a smaller viewer holds the size; the window grows", 20, 8, 110, 36},
      {"a smaller viewer holds the size; the window shrinks onto the cursor's row", 20, 19, 100,
       20},
      {"the session follows; the window grows", 0, 8, 100, 36},
      {"the session follows; the window shrinks with the cursor on the last row", 0, 28, 100, 24},
      {"the session follows; the window narrows", 0, 8, 80, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestHome home;
    testing::ScreenAgent agent(home.runtimeDir() + "/quillvex-agent.sock", c.viewerRows == 0);
    testing::TmuxPane pane(tmux, home.env({{"TMUX", std::nullopt}, {"TERM", "xterm-256color"}}),
                           {testing::programPath(), "attach", "4f1d"}, 100, 30);
    ASSERT_TRUE(agent.waitSize(100, 29));
    if (c.viewerRows != 0) agent.sendUpdate(100, c.viewerRows);

    // Some output and a prompt, the cursor after it.
    std::string out;
    for (int i = 1; i <= c.lines; ++i) out += "line " + std::to_string(i) + "\r\n";
    agent.sendOutput(out + "$ ");
    const auto before = pane.waitFor(
        [&](const Screen& s) {
          return std::ssize(s.rows) == 30 && s.cx == 2 && s.cy == c.lines && barAt(s, 29) &&
                 s.rows[c.lines] == "$";
        },
        "the prompt");
    if (!before) continue;

    pane.resize(c.cols, c.rows);
    ASSERT_TRUE(agent.waitSize(c.cols, c.rows - 1));
    const int bottom = c.viewerRows != 0 ? std::min(c.viewerRows, c.rows - 1) : c.rows - 1;
    // Another viewer holding the session smaller is told under the area.
    const std::string notice = c.viewerRows != 0 ? "session 100x" + std::to_string(c.viewerRows) +
                                                       ", set by a smaller viewer"
                                                 : "";
    // The cursor keeps its column and its row's text, inside the session's
    // area; the rows above it keep theirs; below it nothing but the notice
    // and the bar on the last row.
    const auto kept = [&](const Screen& s) {
      if (s.width != c.cols || s.height != c.rows || std::ssize(s.rows) != c.rows) return false;
      const int shift = before->cy - s.cy;
      if (s.cx != before->cx || shift < 0 || s.cy >= bottom) return false;
      return std::vector(s.rows.begin(), s.rows.end() - 1) ==
                 expectedAfter(*before, shift, c.rows, bottom, {""}, notice) &&
             barAt(s, c.rows - 1);
    };
    const auto after = pane.waitFor(kept, "the session's text and cursor kept");
    if (!after) continue;

    // The next command and its output go on from the cursor.
    agent.sendOutput("typed\r\nout\r\n$ ");
    const auto expected = expectedAfter(*after, 0, c.rows, bottom, {"typed", "out", "$"}, notice);
    pane.waitFor(
        [&](const Screen& s) {
          return std::ssize(s.rows) == c.rows &&
                 std::vector(s.rows.begin(), s.rows.end() - 1) == expected &&
                 barAt(s, c.rows - 1) && s.cx == 2;
        },
        "the next output below the kept text");
  }
}

}  // namespace
}  // namespace quillvex::attach
