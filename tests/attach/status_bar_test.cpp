#include "attach/status_bar.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillvex::attach {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Events = std::vector<std::string>;

constexpr std::string_view kSid = "0f3c9a12-7b1e-4c5d-9e8f-a1b2c3d4e5f6";
// The bar text for kSid: 46 code points, 47 bytes.
const std::string kBar = " [quillvex] sess:0f3c9a12 \u00b7 Ctrl+B d = detach ";

// The writes of one redraw of the bar on row `rows` of a `cols`-wide terminal,
// `text` being the (already cut) bar text of `width` code points.
Events barWrites(int rows, int cols, const std::string& text = kBar, int width = 46) {
  Events e{
      "\x1b"
      "7",
      "\x1b[" + std::to_string(rows) + ";1H\x1b[0m\x1b[48;5;236m\x1b[38;5;117m", text};
  if (cols > width) e.push_back(std::string(static_cast<std::size_t>(cols - width), ' '));
  e.push_back(
      "\x1b[0m\x1b"
      "8");
  return e;
}

// The same with `setup` (the notice line, say) written between the save of
// the cursor and the bar's row.
Events barWritesWith(const std::string& setup, int rows, int cols) {
  Events e = barWrites(rows, cols);
  e.insert(e.begin() + 1, setup);
  return e;
}

// The dim notice of a smaller viewer's cols x rows on row `row`.
std::string noticeLine(int row, int cols, int rows) {
  return "\x1b[" + std::to_string(row) + ";1H\x1b[0m\x1b[2K\x1b[2msession " + std::to_string(cols) +
         "x" + std::to_string(rows) + ", set by a smaller viewer\x1b[0m";
}

Events concat(std::initializer_list<Events> parts) {
  Events out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The writes of a re-layout of a `cols` x `rows` terminal whose session area
// ends at row `bottom`: the session's cursor saved around each region change,
// moved up to the area's last row (the screen scrolling with it) when it is
// below it, the rows under it erased, then the bar (with `setup` before it
// when that is not empty).
Events relayWrites(int cols, int rows, int bottom, const std::string& setup = {}) {
  const int below = rows - bottom;
  std::string seq =
      "\x1b"
      "7\x1b[r\x1b"
      "8";
  for (int i = 0; i < below; ++i) {
    seq +=
        "\x1b"
        "D";
  }
  seq += "\x1b[" + std::to_string(below) +
         "A\x1b"
         "7\x1b[0m\r\x1b[B\x1b[J\x1b[1;" +
         std::to_string(bottom) +
         "r\x1b"
         "8";
  return concat({{seq}, setup.empty() ? barWrites(rows, cols) : barWritesWith(setup, rows, cols)});
}

std::string resizeEvent(int cols, int rows) {
  return "RESIZE " + std::to_string(cols) + "x" + std::to_string(rows);
}

// A bar on the subordinate side of a real PTY whose size the test sets, with
// every write and every size report recorded in order as one event each.
class StatusBarTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  void TearDown() override {
    ::close(master_);
    ::close(slave_);
  }

  void setSize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ASSERT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  }

  // Makes the bar on a cols x rows terminal; the bar's output goes to events_.
  StatusBar& make(int cols, int rows, std::string_view sid = kSid, int fd = -1) {
    setSize(cols, rows);
    bar_ = std::make_unique<StatusBar>(
        [this](std::string_view b) -> base::Result<std::size_t> {
          if (failWrites_) return base::fail("write: input/output error");
          events_.emplace_back(b);
          return b.size();
        },
        fd < 0 ? slave_ : fd,
        [this](std::uint16_t c, std::uint16_t r) { events_.push_back(resizeEvent(c, r)); },
        std::string(sid));
    return *bar_;
  }

  // The events recorded since the last call.
  Events take() { return std::exchange(events_, {}); }
  // The bar's own writes among enter()'s: what follows the two layout writes.
  Events barOfEnter() {
    Events e = take();
    e.erase(e.begin(), e.begin() + std::min<std::ptrdiff_t>(2, std::ssize(e)));
    return e;
  }

  int master_ = -1, slave_ = -1;
  bool failWrites_ = false;
  Events events_;
  std::unique_ptr<StatusBar> bar_;
};

using Size = std::pair<std::uint16_t, std::uint16_t>;

TEST_F(StatusBarTest, EnterOn80x24SetsRegionClearsAndDrawsFullWidthBar) {
  auto& bar = make(80, 24);
  EXPECT_EQ(bar.enter(), Size(80, 23));
  EXPECT_THAT(take(), ElementsAreArray(concat(
                          {{"\x1b[r\x1b[2J\x1b[H", "\x1b[1;23r\x1b[1;1H"}, barWrites(24, 80)})));
}

TEST_F(StatusBarTest, TooSmallTerminalLeavesBarOffAndOutputUntouched) {
  for (auto [cols, rows] : {std::pair{9, 24}, std::pair{80, 2}}) {
    SCOPED_TRACE(resizeEvent(cols, rows));
    auto& bar = make(cols, rows);
    EXPECT_EQ(bar.enter(), Size(cols, rows));
    EXPECT_THAT(take(), IsEmpty());
    const std::string chunk = "ab\x1b[?1049hcd\x1b";
    EXPECT_EQ(bar.write(chunk).value(), chunk.size());
    EXPECT_THAT(take(), ElementsAreArray(Events{chunk}));
    // No bar later, even once the terminal is large enough.
    setSize(80, 24);
    EXPECT_EQ(bar.resize(), Size(80, 24));
    bar.applyEffectiveSize(80, 23);
    bar.leave();
    EXPECT_THAT(take(), IsEmpty());
  }
}

TEST_F(StatusBarTest, NoTerminalGivesZeroSizeAndPassThrough) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto& bar = make(80, 24, kSid, fds[1]);
  EXPECT_EQ(bar.enter(), Size(0, 0));
  EXPECT_EQ(bar.resize(), Size(0, 0));
  EXPECT_EQ(bar.write("x").value(), 1u);
  EXPECT_THAT(take(), ElementsAreArray(Events{"x"}));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(StatusBarTest, BarIsCutAtTheWidthInCodePoints) {
  const std::string cut40 = kBar.substr(0, 41);  // 40 code points, the dot being two bytes
  ASSERT_EQ(cut40, " [quillvex] sess:0f3c9a12 \u00b7 Ctrl+B d = d");
  struct Case {
    int cols;
    std::string text;
    int width;
  } cases[] = {{40, cut40, 40}, {46, kBar, 46}, {47, kBar, 46}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    auto& bar = make(c.cols, 24);
    bar.enter();
    EXPECT_THAT(barOfEnter(), ElementsAreArray(barWrites(24, c.cols, c.text, c.width)));
  }
}

TEST_F(StatusBarTest, MultiByteIdIsCutOnCodePointBoundaries) {
  // Four two-byte letters make the 8-byte short id; at 20 columns the text
  // keeps 17 ASCII code points and three of the letters.
  auto& bar = make(20, 24, "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9");
  bar.enter();
  EXPECT_THAT(barOfEnter(),
              ElementsAreArray(barWrites(24, 20, " [quillvex] sess:\u00e9\u00e9\u00e9", 20)));
}

TEST_F(StatusBarTest, HostileIdIsShownQuotedNeverRaw) {
  // The gateway chooses ids: the 8 bytes shown may carry a terminal title
  // sequence, a screen clear, a line break or a byte cut from a longer letter.
  struct Case {
    std::string sid;
    std::string shown;
  } cases[] = {
      {"\x1b]0;PW\x07zz", R"("\x1b]0;PW\az")"},
      {"\x1b[2J\x1b[Hxyz", R"("\x1b[2J\x1b[Hx")"},
      {"ab\ncd\r\nef", R"("ab\ncd\r\ne")"},
      {"abcdefg\u00e9", R"("abcdefg\xc3")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string text = " [quillvex] sess:" + c.shown + " \u00b7 Ctrl+B d = detach ";
    auto& bar = make(80, 24, c.sid);
    bar.enter();
    EXPECT_THAT(barOfEnter(),
                ElementsAreArray(barWrites(24, 80, text, static_cast<int>(text.size()) - 1)));
  }
}

TEST_F(StatusBarTest, AlternateScreenInAndOut) {
  auto& bar = make(80, 24);
  bar.enter();
  take();
  // In: the session's sequence first, then the whole-screen region and the
  // full size; no bar while the alternate screen is shown.
  EXPECT_EQ(bar.write("abc\x1b[?1049hxyz").value(), 14u);
  EXPECT_THAT(take(),
              ElementsAreArray(Events{"abc", "\x1b[?1049h", "\x1b[r", resizeEvent(80, 24), "xyz"}));
  // A second enter changes nothing.
  bar.write("\x1b[?47h");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b[?47h"}));
  // Out: the region set while still on the alternate screen (which homes
  // that screen's cursor, not the one the terminal gives back), the
  // session's sequence, the smaller size, and the bar at the chunk's end.
  bar.write("\x1b[?1049l");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b[1;23r", "\x1b[?1049l", resizeEvent(80, 23)},
                                               barWrites(24, 80)})));
}

TEST_F(StatusBarTest, ClassifiesOnlyAlternateScreenModes) {
  struct Case {
    std::string seq;
    bool enter, leave;
  } cases[] = {
      {"\x1b[?1049h", true, false},    {"\x1b[?1047h", true, false},
      {"\x1b[?47h", true, false},      {"\x1b[?1;1049h", true, false},
      {"\x1b[?25;1049h", true, false}, {"\x1b[?1049l", false, true},
      {"\x1b[?47;25l", false, true},   {"\x1b[?1048h", false, false},
      {"\x1b[?25h", false, false},     {"\x1b[1049h", false, false},
      {"\x1b[?h", false, false},       {"\x1b[?1049m", false, false},
      {"\x1b[?10490h", false, false},  {"\x1b[?;1049;h", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusBar::classifyCSI(c.seq), std::pair(c.enter, c.leave)) << c.seq.substr(1);
  }
}

TEST_F(StatusBarTest, SequenceSplitAcrossChunksIsRecognisedWithoutEarlyRedraw) {
  auto& bar = make(80, 24);
  bar.enter();
  take();
  EXPECT_EQ(bar.write("ok\x1b[?10").value(), 7u);
  EXPECT_THAT(take(), ElementsAreArray(Events{"ok"}));
  bar.write("49hz");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b[?1049h", "\x1b[r", resizeEvent(80, 24), "z"}));
  // A lone ESC at a chunk's end waits for its next byte too.
  bar.write("\x1b");
  EXPECT_THAT(take(), IsEmpty());
  bar.write("[?1049l");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b[1;23r", "\x1b[?1049l", resizeEvent(80, 23)},
                                               barWrites(24, 80)})));
}

// Escape sequences are read as a terminal reads them: an ESC inside one
// starts a new one, control bytes inside one act where they stand, and one
// cut into chunks is read whole.
TEST_F(StatusBarTest, SequencesAreReadAsTheTerminalReadsThem) {
  auto& bar = make(80, 24);
  bar.enter();
  take();
  // The second ESC starts the sequence the terminal acts on; the one it
  // cuts short is dropped, as the terminal drops it.
  bar.write("\x1b\x1b[2J");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b[2J"}, barWrites(24, 80)})));
  bar.write("\x1b[3\x1b[30;1Hx");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b[23;1H", "x"}));
  // A carriage return inside a move is kept ahead of it.
  bar.write("\x1b[3\r0;5H");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\r", "\x1b[23;5H"}));
  // A string's content is not read as sequences; what ends it is.
  bar.write("\x1b]0;title \x1b[30;1H\x07");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b]", "0;title ", "\x1b[23;1H", "\x07"}));
}

TEST_F(StatusBarTest, OverlongSequenceIsFollowedToItsEnd) {
  auto& bar = make(80, 24);
  bar.enter();
  take();
  const std::string collected = "\x1b[?" + std::string(61, '1');  // 64 bytes, no final byte
  bar.write(collected + "049h");
  EXPECT_THAT(take(), ElementsAreArray(Events{collected, "049h"}));
  // An overlong move onto the bar's row goes out as it came, then the
  // cursor is put back on the session's last row.
  const std::string zeros = "\x1b[" + std::string(62, '0');
  bar.write(zeros + "24;7Hx");
  EXPECT_THAT(take(), ElementsAreArray(Events{zeros, "24;7H", "\x1b[23;7H", "x"}));
}

// What the session prints passes byte for byte, except what would reach
// the bar's row, which is rewritten or followed; the bar is drawn again only
// after output that erased it.
TEST_F(StatusBarTest, FollowsOrRewritesWhatWouldReachTheBar) {
  const Events bar24 = barWrites(24, 80);
  const struct {
    std::string chunk;
    Events writes;  // the writes, before any redraw of the bar
    bool redraws;
  } cases[] = {
      {"", {}, false},
      {"plain text\r\nand lines\n", {"plain text\r\nand lines\n"}, false},
      {"\x1b[1;31mred\x1b[0m \x1b[K \x1b[?25l\x1b[?2004h",
       {"\x1b[1;31m", "red", "\x1b[0m", " ", "\x1b[K", " ", "\x1b[?25l", "\x1b[?2004h"},
       false},
      {"\x1b[5;1Hmoved", {"\x1b[5;1H", "moved"}, false},
      {"\x1b[23;80H", {"\x1b[23;80H"}, false},
      {"\x1b[24;1H", {"\x1b[23;1H"}, false},
      {"\x1b[999;999f", {"\x1b[23;999H"}, false},
      {"\x1b[30d", {"\x1b[23d"}, false},
      {"\x1b[1;22r", {"\x1b[1;22r"}, false},
      {"\x1b[1;24r", {"\x1b[1;23r"}, false},
      {"\x1b[r", {"\x1b[1;23r"}, false},
      {"\x1b[5r", {"\x1b[5;23r"}, false},
      {"\x1b[23;30r", {}, false},  // a terminal of 23 rows ignores it
      {"\x1b"
       "7saved",
       {"\x1b"
        "7",
        "saved"},
       false},
      {"\x1b[2J", {"\x1b[2J"}, true},
      {"\x1b[J", {"\x1b[J"}, true},
      {"\x1b[1J", {"\x1b[1J"}, false},
      {"\x1b[?6h", {"\x1b[?6h"}, false},
      {"\x1b[" + std::string(70, '1') + "m",
       {"\x1b[" + std::string(62, '1'), std::string(8, '1') + "m"},
       false},
      // A restore of a cursor the session never saved may land anywhere.
      {"\x1b"
       "8",
       {"\x1b"
        "8"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunk));
    auto& bar = make(80, 24);
    bar.enter();
    take();
    EXPECT_EQ(bar.write(c.chunk).value(), c.chunk.size());
    EXPECT_THAT(take(), ElementsAreArray(c.redraws ? concat({c.writes, bar24}) : c.writes));
    EXPECT_FALSE(bar.redrawDeferred());
  }
}

// Output that resets the terminal's layout is followed by the layout.
TEST_F(StatusBarTest, ResetsAreFollowedByTheLayout) {
  auto& bar = make(80, 24);
  bar.enter();
  take();
  // A full reset: the region again (the reset has homed the cursor), the bar.
  bar.write(
      "\x1b"
      "c");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b"
                                                "c",
                                                "\x1b[1;23r"},
                                               barWrites(24, 80)})));
  // A soft reset: the region again around the cursor, which it keeps.
  bar.write("\x1b[!p");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b[!p",
                                              "\x1b"
                                              "7\x1b[1;23r\x1b"
                                              "8"}));
  // An alignment fill: the region, the rows under the area erased, the bar.
  bar.write("\x1b#8");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b#8", "\x1b[1;23r"},
                                               barWritesWith("\x1b[24;1H\x1b[0m\x1b[J", 24, 80)})));
  // A full reset on the alternate screen leaves it: the normal screen,
  // cleared, the layout, and the smaller size for the session.
  bar.write("\x1b[?1049h");
  take();
  bar.write(
      "\x1b"
      "c");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b"
                                                "c",
                                                "\x1b[?1049l\x1b[2J", "\x1b[1;23r"},
                                               barWrites(24, 80),
                                               {resizeEvent(80, 23)}})));
}

// The bar takes the cursor's save slot only while that cannot lose a
// position the session saved: right after the session's own save or
// restore; otherwise its redraw waits for such a moment, or for redrawNow().
TEST_F(StatusBarTest, TheSessionsSavedCursorIsNeverLost) {
  const Events bar24 = barWrites(24, 80);
  auto& bar = make(80, 24);
  bar.enter();
  take();
  bar.write(
      "AAA\x1b"
      "7");
  take();
  // Moved away from the saved position, then the bar erased: no redraw yet.
  bar.write("\x1b[10;10HX\x1b[J");
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b[10;10H", "X", "\x1b[J"}));
  EXPECT_TRUE(bar.redrawDeferred());
  // The restore makes the slot the cursor again: the bar is drawn before
  // anything moves the cursor on.
  bar.write(
      "\x1b"
      "8BBB");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b"
                                                "8"},
                                               bar24,
                                               {"BBB"}})));
  EXPECT_FALSE(bar.redrawDeferred());
  // Right after the session's save, an erase redraws at once.
  bar.write(
      "\x1b"
      "7\x1b[2J");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"\x1b"
                                                "7",
                                                "\x1b[2J"},
                                               bar24})));
  // A redraw that waits too long is drawn anyway.
  bar.write("x\x1b[J");
  take();
  ASSERT_TRUE(bar.redrawDeferred());
  bar.redrawNow();
  EXPECT_THAT(take(), ElementsAreArray(bar24));
  EXPECT_FALSE(bar.redrawDeferred());
}

TEST_F(StatusBarTest, SessionUpdateConfinesRegionToSmallerViewer) {
  struct Case {
    std::uint16_t rows;
    int bottom;
  } cases[] = {{10, 10}, {0, 23}, {30, 23}, {23, 23}, {22, 22}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto& bar = make(80, 24);
    bar.enter();
    take();
    bar.applyEffectiveSize(80, c.rows);
    // Under a smaller viewer's rows, a dim line says who set the size.
    const std::string notice = c.bottom < 23 ? noticeLine(c.bottom + 1, 80, c.rows) : "";
    EXPECT_THAT(take(), ElementsAreArray(relayWrites(80, 24, c.bottom, notice)));
  }
}

TEST_F(StatusBarTest, SessionUpdateOnAlternateScreenOnlyRecordsRows) {
  auto& bar = make(80, 24);
  bar.enter();
  bar.write("\x1b[?1049h");
  take();
  bar.applyEffectiveSize(80, 10);
  EXPECT_THAT(take(), IsEmpty());
  // Back on the normal screen the recorded rows bound the region, which is
  // laid out again.
  bar.write("\x1b[?1049l");
  const Events back = take();
  ASSERT_GE(back.size(), 3u);
  EXPECT_EQ(back[0], "\x1b[1;10r");
  EXPECT_EQ(back[2], relayWrites(80, 24, 10).at(0));
}

TEST_F(StatusBarTest, WindowChanges) {
  auto& bar = make(80, 24);
  bar.enter();
  take();
  // Larger: re-laid out, no clear; the session gets a row less.
  setSize(100, 30);
  EXPECT_EQ(bar.resize(), Size(100, 29));
  EXPECT_THAT(take(), ElementsAreArray(relayWrites(100, 30, 29)));
  // Smaller, while a smaller viewer holds the session to 10 rows: the area
  // stays 10 rows high.
  bar.applyEffectiveSize(100, 10);
  take();
  setSize(90, 20);
  EXPECT_EQ(bar.resize(), Size(90, 19));
  EXPECT_THAT(take(), ElementsAreArray(relayWrites(90, 20, 10, noticeLine(11, 100, 10))));
  // Narrow: whole-screen region, the cursor kept, and the full size; the
  // bar, cut to 8 code points, is still drawn after each chunk.
  setSize(8, 30);
  EXPECT_EQ(bar.resize(), Size(8, 30));
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b"
                                              "7\x1b[r\x1b"
                                              "8"}));
  bar.write("x");
  EXPECT_THAT(take(), ElementsAreArray(concat({{"x"}, barWrites(30, 8, kBar.substr(0, 8), 8)})));
  // On the alternate screen: the full size, nothing written.
  setSize(80, 24);
  bar.write("\x1b[?1049h");
  take();
  setSize(90, 25);
  EXPECT_EQ(bar.resize(), Size(90, 25));
  EXPECT_THAT(take(), IsEmpty());
}

TEST_F(StatusBarTest, LeaveWritesOnceAndOnlyAfterEnter) {
  auto& bar = make(80, 24);
  bar.leave();  // before Enter: nothing, and the bar counts as left
  EXPECT_THAT(take(), IsEmpty());

  auto& bar2 = make(80, 24);
  bar2.enter();
  take();
  bar2.leave();
  EXPECT_THAT(take(), ElementsAreArray(Events{"\x1b[r", "\x1b[24;1H\x1b[2K", "\r"}));
  bar2.leave();
  EXPECT_THAT(take(), IsEmpty());
  // After Leave: output still passes, but nothing of the bar's own.
  bar2.write("z");
  setSize(100, 30);
  EXPECT_EQ(bar2.resize(), Size(100, 30));
  bar2.applyEffectiveSize(100, 29);
  EXPECT_THAT(take(), ElementsAreArray(Events{"z"}));
}

TEST_F(StatusBarTest, WriterErrorsReachCallerOnlyWhenBarIsOff) {
  auto& on = make(80, 24);
  on.enter();
  failWrites_ = true;
  EXPECT_EQ(on.write("abc").value(), 3u);

  failWrites_ = false;
  auto& off = make(9, 24);
  off.enter();
  failWrites_ = true;
  auto r = off.write("abc");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "write: input/output error");
}

}  // namespace
}  // namespace quillvex::attach
