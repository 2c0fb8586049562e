#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "harness.h"
#include "proto/envelope.h"
#include "session/manager.h"

namespace quillvex::session {
namespace {

using namespace testing;
using base::Level;

// Starts a program that prints nothing until it gets a line.
std::string quietShell(const quillvex::testing::TempDir& dir) {
  std::string path = dir.file("quiet.sh");
  quillvex::testing::writeFile(path, "#!/bin/sh\nread x\necho \"got $x\"\nread y\n", 0755);
  return path;
}

// What `seq 1 n` prints on a terminal.
std::string seqText(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

TEST(ViewerTest, ReplayOnlyWhenAskedAndOnlyWhatWasPrinted) {
  Harness h;
  quillvex::testing::TempDir dir;
  ASSERT_TRUE(h.startSession("q", quietShell(dir), 0, 0));
  auto first = std::make_shared<Recorder>("first");
  ASSERT_TRUE(h.attach("q", first, true));
  EXPECT_TRUE(first->frameSizes().empty()) << "replay of an empty scrollback";

  h.input("q", "abc\n");
  ASSERT_TRUE(first->waitOutput("got abc\r\n"));
  auto noReplay = std::make_shared<Recorder>("no-replay");
  auto replay = std::make_shared<Recorder>("replay");
  ASSERT_TRUE(h.attach("q", noReplay, false));
  ASSERT_TRUE(h.attach("q", replay, true));
  EXPECT_TRUE(noReplay->frameSizes().empty());
  ASSERT_EQ(replay->frameSizes().size(), 1u);
  EXPECT_EQ(replay->output(), first->output()) << "the replay is everything printed so far";

  h.input("q", "z\n");
  ASSERT_TRUE(h.waitClosed("q"));
  EXPECT_EQ(noReplay->output(), "z\r\n");
  EXPECT_EQ(replay->output(), first->output());
}

// The bytes a "session.data" frame carries.
std::string frameBytes(const Frame& f) {
  auto view = proto::matchSessionDataFrame(*f);
  EXPECT_TRUE(view) << *f;
  if (!view) return {};
  return base::base64Decode(view->data).value_or("");
}

// A replay leaves out the terminal's queries that the scrollback holds, and
// the end of one that the scrollback's end cuts off; live output keeps them,
// for every viewer, the one replaying included once its replay is over. A
// filtered frame is never handed to a viewer taking the same range live,
// nor a live one to a viewer in its replay.
TEST(ViewerTest, ReplayLeavesTheTerminalsQueriesOutLiveOutputKeepsThem) {
  Harness h;
  quillvex::testing::TempDir dir;
  const std::string asker = dir.file("asker.sh");
  // Queries, then (when told) a query that the scrollback's end cuts.
  quillvex::testing::writeFile(asker, R"(#!/bin/sh
stty -echo
read go
printf 'before\033[6n\033[c\033]11;?\007after\n'
read x
printf 'x\033[6'
read y
printf 'n\033[>c\n'
read z
)",
                               0755);
  ASSERT_TRUE(h.startSession("ask", asker, 0, 0));
  auto live = std::make_shared<Recorder>("live");
  ASSERT_TRUE(h.attach("ask", live, false));
  h.input("ask", "go\n");
  ASSERT_TRUE(live->waitOutput("after\r\n"));
  const std::string first = live->output();
  ASSERT_NE(first.find("before\x1b[6n\x1b[c\x1b]11;?\aafter\r\n"), std::string::npos) << first;
  const auto without = [](std::string text, std::initializer_list<std::string_view> queries) {
    for (auto q : queries) {
      for (auto at = text.find(q); at != std::string::npos; at = text.find(q))
        text.erase(at, q.size());
    }
    return text;
  };

  auto early = std::make_shared<Recorder>("early");
  ASSERT_TRUE(h.attach("ask", early, true));
  ASSERT_TRUE(early->waitOutput("after\r\n"));
  EXPECT_EQ(early->output(), without(first, {"\x1b[6n", "\x1b[c", "\x1b]11;?\a"}));

  // The scrollback now ends inside a query.
  h.input("ask", "x\n");
  ASSERT_TRUE(live->waitOutput("x\x1b[6"));
  auto cut = std::make_shared<Recorder>("cut");
  ASSERT_TRUE(h.attach("ask", cut, true));
  ASSERT_TRUE(cut->waitOutput("after\r\nx"));
  h.input("ask", "y\n");
  ASSERT_TRUE(live->waitOutput("n\x1b[>c\r\n"));
  ASSERT_TRUE(cut->waitOutput("\x1b[>c\r\n"));
  ASSERT_TRUE(early->waitOutput("\x1b[>c\r\n"));
  const std::string all = live->output();
  EXPECT_EQ(cut->output(), without(all, {"\x1b[6n", "\x1b[c", "\x1b]11;?\a"}))
      << "the cut query left out whole, the live one kept";
  EXPECT_EQ(early->output(),
            without(first, {"\x1b[6n", "\x1b[c", "\x1b]11;?\a"}) + all.substr(first.size()));

  // The same range, taken by a replay and live, in either order.
  h.onLoop([&] {
    auto s = h.m().getSession("ask");
    ASSERT_TRUE(s);
    const std::uint64_t begin = s->scrollback().begin(), end = s->scrollback().end();
    Cursor a{.pos = begin}, b{.pos = begin}, c{.pos = begin};
    Replay ra{.end = end}, rc{.end = end};
    const Frame filtered = s->takeReplay(a, 1 << 20, ra);
    const Frame raw = s->take(b, 1 << 20);
    const Frame filteredAgain = s->takeReplay(c, 1 << 20, rc);
    ASSERT_TRUE(filtered && raw && filteredAgain);
    EXPECT_EQ(frameBytes(raw), all);
    EXPECT_EQ(frameBytes(filtered), without(all, {"\x1b[6n", "\x1b[c", "\x1b]11;?\a", "\x1b[>c"}));
    EXPECT_EQ(frameBytes(filteredAgain), frameBytes(filtered));
    EXPECT_EQ(a.pos, end);
    EXPECT_EQ(c.pos, end);
    EXPECT_TRUE(ra.over(a.pos));
  });
  h.input("ask", "z\n");
  ASSERT_TRUE(h.waitClosed("ask"));
}

// Continuous output while viewers attach with a replay: each gets every byte
// from the oldest one held when it attached on, exactly once and in order,
// as a viewer attached from the start saw them at the same offsets. One slow
// to take its replay loses only what was overwritten before it took it.
TEST(ViewerTest, ReplayWhilePrintingGetsEveryByteAfterItsStartOnce) {
  constexpr std::size_t kScrollback = 64 * 1024;
  constexpr int kAttaches = 30;
  Harness h(kScrollback);
  ASSERT_TRUE(h.start("race"));
  auto master = std::make_shared<Recorder>("master");
  ASSERT_TRUE(h.attach("race", master, false));
  h.input("race", "stty -echo; i=0; while :; do echo $i; i=$((i+1)); done\n");
  // Until the ring has wrapped a few times.
  ASSERT_TRUE(master->waitFor([&] { return master->outputSize() > 3 * kScrollback; }));

  std::vector<std::shared_ptr<Recorder>> subs;
  for (int i = 0; i < kAttaches; ++i) {
    auto sub = std::make_shared<Recorder>("r" + std::to_string(i));
    // Every other viewer takes nothing at first, so that live output piles
    // up behind its replay.
    const bool slow = i % 2 == 0;
    if (slow) sub->hold(true);
    ASSERT_TRUE(h.attach("race", sub, true));
    subs.push_back(sub);
    std::size_t seen = master->outputSize();
    ASSERT_TRUE(master->waitFor([&] { return master->outputSize() > seen + 2000; }));
    if (slow) h.onLoop([&] { sub->hold(false); });
    if (i >= 3) h.detach("race", subs[i - 3]->id());
  }
  h.close("race");
  ASSERT_TRUE(h.waitClosed("race"));

  const std::string all = master->output();
  ASSERT_EQ(master->cursor().jumps, 0u);
  // The master stream itself is the counting sequence without a hole.
  auto start = all.find("0\r\n1\r\n2\r\n");
  ASSERT_NE(start, std::string::npos) << all.substr(0, 300);
  std::istringstream lines(all.substr(start));
  long expect = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.back() != '\r') break;  // the last, cut-off line
    ASSERT_EQ(line, std::to_string(expect) + "\r");
    ++expect;
  }
  ASSERT_GT(expect, 1000);

  for (int i = 0; i < kAttaches; ++i) {
    const auto& sub = subs[i];
    SCOPED_TRACE(sub->id());
    const std::string got = sub->output();
    const Cursor cursor = sub->cursor();
    if (i % 2 != 0) {
      // It took its replay at once: every byte from its start on.
      EXPECT_EQ(cursor.jumps, 0u);
      EXPECT_EQ(sub->frameSizes().front(), kScrollback) << "the replay is the full scrollback";
    } else {
      // What was printed before it took its replay pushed its oldest bytes
      // out: one jump, at its first take, and nothing lost after.
      EXPECT_EQ(cursor.jumps, 1u);
    }
    ASSERT_GE(sub->start(), master->start());
    const std::uint64_t at = sub->start() + cursor.skipped - master->start();
    ASSERT_LE(at + got.size(), all.size());
    EXPECT_TRUE(all.compare(at, got.size(), got) == 0)
        << "not the master's bytes at the same offsets";
    EXPECT_GT(got.size(), kScrollback) << "no live output";
    // The ones still attached at the end got everything to the end.
    if (i >= kAttaches - 3) {
      EXPECT_EQ(at + got.size(), all.size());
      EXPECT_EQ(sub->closes().size(), 1u);
    }
  }
}

// A viewer that takes nothing while the shell prints four times what the
// scrollback holds holds the terminal up for kCatchUpWait only; then output
// goes on without it, and it jumps, when it takes, once to the oldest byte
// held: its
// cursor counts the jump and the bytes lost, and it gets exactly what the
// scrollback holds, merged into frames of the size it asks for. A viewer
// that keeps up meanwhile gets each read of the terminal as one frame.
TEST(ViewerTest, ViewerBehindTheScrollbackJumpsOnceToItsOldestByte) {
  constexpr std::size_t kScrollback = 256 * 1024;
  constexpr std::size_t kFrame = 64 * 1024;
  Harness h(kScrollback);
  auto s = h.start("flood");
  ASSERT_TRUE(s);
  auto master = std::make_shared<Recorder>("master");
  auto late = std::make_shared<Recorder>("late");
  late->pace(kFrame);
  late->hold(true);
  ASSERT_TRUE(h.attach("flood", master, false));
  ASSERT_TRUE(h.attach("flood", late, false));
  // About 1 MiB of numbered lines.
  h.input("flood", "stty -echo; seq 1 150000; " + echoMarker("END"));
  ASSERT_TRUE(master->waitOutput(marker("END")));

  // What the scrollback holds and what the late viewer takes, at one moment
  // of the loop.
  std::string held, got;
  std::uint64_t oldest = 0;
  h.onLoop([&] {
    auto bytes = s->scrollback().bytes();
    held.assign(bytes.begin(), bytes.end());
    oldest = s->scrollback().begin();
    late->hold(false);
    got = late->output();
  });
  ASSERT_EQ(held.size(), kScrollback);
  EXPECT_TRUE(got == held) << got.size() << " bytes taken";
  const Cursor cursor = late->cursor();
  EXPECT_EQ(cursor.jumps, 1u);
  EXPECT_EQ(cursor.skipped, oldest - late->start());
  EXPECT_GT(cursor.skipped, 3 * kScrollback);
  EXPECT_EQ(cursor.pos, oldest + kScrollback);
  const std::vector<std::size_t> four(kScrollback / kFrame, kFrame);
  EXPECT_EQ(late->frameSizes(), four);
  EXPECT_TRUE(
      h.hasRecord(Harness::record(Level::Debug, "viewer too slow, output goes on without it",
                                  {{"session_id", "flood"}, {"viewer", "late"}})));
  EXPECT_TRUE(h.hasRecord(Harness::record(Level::Debug, "viewer fell behind the scrollback",
                                          {{"session_id", "flood"},
                                           {"viewer", "late"},
                                           {"bytes_skipped", cursor.skipped},
                                           {"jumps", std::uint64_t{1}}})));

  // The viewer that kept up: the same bytes, and never more than one read
  // in a frame.
  const std::string all = master->output();
  ASSERT_GE(oldest, master->start());
  EXPECT_EQ(all.compare(oldest - master->start(), held.size(), held), 0);
  EXPECT_NE(all.find(seqText(150000)), std::string::npos);
  EXPECT_EQ(master->cursor().jumps, 0u);
  for (int n : master->framesPerReady()) ASSERT_LE(n, 1);
  for (std::size_t size : master->frameSizes()) ASSERT_LE(size, kReadBufferSize);
  EXPECT_GT(master->frameSizes().size(), all.size() / kReadBufferSize);
}

// A viewer that had kept up and then stalls (a connection that stops for a
// moment) loses nothing: the terminal waits, unread, for it to take output
// before overwriting it, here for as long as it stalls; the other viewer
// gets the rest once it takes again.
TEST(ViewerTest, ViewerThatStallsWhileWaitedForLosesNothing) {
  constexpr std::size_t kScrollback = 256 * 1024;
  Harness h(kScrollback);
  auto s = h.start("stall");
  ASSERT_TRUE(s);
  h.onLoop([&] { s->setCatchUpWait(std::chrono::hours(1)); });
  auto master = std::make_shared<Recorder>("master");
  auto stalled = std::make_shared<Recorder>("stalled");
  ASSERT_TRUE(h.attach("stall", master, false));
  ASSERT_TRUE(h.attach("stall", stalled, false));
  h.input("stall", "stty -echo; " + echoMarker("GO"));
  ASSERT_TRUE(stalled->waitOutput(marker("GO")));  // caught up: waited for from now on
  h.onLoop([&] { stalled->hold(true); });
  // About 1 MiB: four times what the scrollback holds.
  h.input("stall", "seq 1 150000; " + echoMarker("END"));
  ASSERT_TRUE(master->waitFor([&] { return h.onLoop([&] { return s->readingHeld(); }); }));
  EXPECT_EQ(master->output().find(marker("END")), std::string::npos);
  h.onLoop([&] { stalled->hold(false); });
  ASSERT_TRUE(stalled->waitOutput(marker("END")));
  ASSERT_TRUE(master->waitOutput(marker("END")));
  EXPECT_EQ(stalled->cursor().jumps, 0u);
  EXPECT_EQ(master->cursor().jumps, 0u);
  const std::string got = stalled->output();
  EXPECT_NE(got.find(seqText(150000)), std::string::npos);
  EXPECT_EQ(got, master->output().substr(stalled->start() - master->start()));
}

// Two viewers at different paces: the fast one gets all the output while the
// slow one has taken nothing yet, and the slow one then gets the same bytes,
// in order, in frames no larger than it asks for.
TEST(ViewerTest, ViewersAtDifferentPacesEachGetTheOutputInOrder) {
  Harness h;
  ASSERT_TRUE(h.start("paces"));
  auto fast = std::make_shared<Recorder>("fast");
  auto slow = std::make_shared<Recorder>("slow");
  slow->pace(1000, std::chrono::milliseconds(1));
  slow->hold(true);
  ASSERT_TRUE(h.attach("paces", fast, false));
  ASSERT_TRUE(h.attach("paces", slow, false));
  h.input("paces", "stty -echo; seq 1 20000; " + echoMarker("END"));
  ASSERT_TRUE(fast->waitOutput(marker("END")));
  EXPECT_EQ(slow->outputSize(), 0u);

  h.onLoop([&] { slow->hold(false); });
  ASSERT_TRUE(slow->waitOutput(marker("END")));
  const std::string want = seqText(20000) + marker("END") + "\r\n";
  const std::string f = fast->output(), sl = slow->output();
  const auto end = f.find(want);
  ASSERT_NE(end, std::string::npos);
  ASSERT_GE(sl.size(), end + want.size());
  EXPECT_TRUE(f.compare(0, end + want.size(), sl, 0, end + want.size()) == 0);
  EXPECT_EQ(fast->cursor().jumps, 0u);
  EXPECT_EQ(slow->cursor().jumps, 0u);
  auto sizes = slow->frameSizes();
  ASSERT_GT(sizes.size(), want.size() / 1000);
  // Merged up to its size while it was behind.
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 1000u), static_cast<long>(want.size() / 1000));
  for (std::size_t size : sizes) EXPECT_LE(size, 1000u);
}

TEST(ViewerTest, ReplacedDetachedAndTheirHooks) {
  Harness h;
  ASSERT_TRUE(h.start("s"));
  auto a1 = std::make_shared<Recorder>("a"), a2 = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.attach("s", a1, false));
  ASSERT_TRUE(h.attach("s", b, false));
  ASSERT_EQ(h.updated().size(), 2u);
  EXPECT_EQ(h.updated().back().subscribers, 2);

  ASSERT_TRUE(h.attach("s", a2, false));
  ASSERT_EQ(a1->closes().size(), 1u);
  EXPECT_EQ(a1->closes()[0].reason, "replaced");
  EXPECT_EQ(a1->closes()[0].code, 0);
  EXPECT_EQ(h.updated().size(), 2u) << "a replacement calls no hook";
  EXPECT_EQ(h.info("s")->subscribers, 2);

  h.detach("s", "nobody");
  h.detach("nosession", "a");
  EXPECT_EQ(h.updated().size(), 2u);

  h.detach("s", "a");
  ASSERT_EQ(a2->closes().size(), 1u);
  EXPECT_EQ(a2->closes()[0].reason, "detached");
  EXPECT_EQ(a2->closes()[0].code, 0);
  ASSERT_EQ(h.updated().size(), 3u);
  EXPECT_EQ(h.updated().back().subscribers, 1);
  EXPECT_EQ(a1->closes().size(), 1u) << "Close at most once per attachment";

  // Output now reaches b only.
  h.input("s", echoMarker("AFTER"));
  ASSERT_TRUE(b->waitOutput(marker("AFTER")));
  EXPECT_EQ(a2->output().find(marker("AFTER")), std::string::npos);
  EXPECT_EQ(h.attach("nosession", b, false).error().text(), "session not found");
}

// Viewers that take the same range of output get the same frame, built
// once, and it is that range's "session.data" frame of this session.
TEST(ViewerTest, ViewersTakingTheSameRangeShareOneFrame) {
  Harness h;
  quillvex::testing::TempDir dir;
  ASSERT_TRUE(h.startSession("shared", quietShell(dir), 0, 0));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.attach("shared", a, false));
  ASSERT_TRUE(h.attach("shared", b, false));
  h.input("shared", "frame\n");
  ASSERT_TRUE(a->waitOutput("got frame\r\n"));
  ASSERT_TRUE(b->waitOutput("got frame\r\n"));
  // The same chunks reached both, so their frames pair up one to one.
  auto fa = a->frames(), fb = b->frames();
  ASSERT_EQ(fa.size(), fb.size());
  std::string fromFrames;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    EXPECT_EQ(fa[i].get(), fb[i].get()) << "chunk " << i << " was framed twice";
    auto view = proto::matchSessionDataFrame(*fa[i]);
    ASSERT_TRUE(view) << *fa[i];
    EXPECT_EQ(view->sessionID, "shared");
    EXPECT_EQ(view->size, fa[i]->size());
    fromFrames += *base::base64Decode(view->data);
  }
  EXPECT_EQ(fromFrames, a->output());
}

TEST(ViewerTest, TerminalTakesTheSmallestReportedSize) {
  Harness h;
  ASSERT_TRUE(h.start("sz"));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.attach("sz", a, false));
  ASSERT_TRUE(h.attach("sz", b, false));
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  auto waitSize = [&](Size want, std::size_t notifications) {
    EXPECT_TRUE(a->waitFor([&] { return a->resizes().size() >= notifications; }));
    EXPECT_EQ(a->resizes().back(), want);
    auto info = *h.info("sz");
    EXPECT_EQ(Size(info.cols, info.rows), want);
    // The terminal itself has the size.
    std::string tag = "S" + std::to_string(notifications) + "_";
    h.input("sz", "stty size; " + echoMarker(tag));
    EXPECT_TRUE(a->waitOutput(marker(tag)));
    std::string out = a->output();
    std::string want_text = std::to_string(want.second) + " " + std::to_string(want.first) + "\r\n";
    EXPECT_NE(out.find(want_text, out.rfind("stty size")), std::string::npos) << out;
  };

  // Minima are taken per dimension, and the size may come from an id that
  // is not attached (yet).
  h.setSize("sz", "a", 120, 40);
  h.setSize("sz", "b", 80, 50);
  h.setSize("sz", "later", 200, 60);
  waitSize({80, 40}, 1);
  // A zero dimension drops that entry.
  h.setSize("sz", "b", 0, 50);
  waitSize({120, 40}, 2);
  // Removing the viewer with the smallest size lets the terminal grow.
  h.setSize("sz", "b", 100, 30);
  waitSize({100, 30}, 3);
  h.detach("sz", "b");
  waitSize({120, 40}, 4);
  // With no entry left the terminal keeps its size; a later report moves it.
  h.setSize("sz", "later", 0, 0);
  h.setSize("sz", "a", 0, 0);
  h.setSize("sz", "a", 90, 20);
  waitSize({90, 20}, 5);
  EXPECT_EQ(a->resizes().size(), 5u) << "emptying the entries caused a resize";
}

TEST(ViewerTest, BurstOfSizeChangesGivesOneResize) {
  Harness h;
  ASSERT_TRUE(h.start("burst"));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.attach("burst", a, false));
  ASSERT_TRUE(h.attach("burst", b, false));
  const std::size_t updatesBefore = h.updated().size();

  // Equal to the current size: nothing is scheduled.
  h.setSize("burst", "a", 80, 24);
  // A burst of three changes.
  h.setSize("burst", "a", 100, 30);
  h.setSize("burst", "a", 90, 28);
  h.setSize("burst", "a", 70, 20);
  ASSERT_TRUE(b->waitFor([&] { return !b->resizes().empty(); }));
  // A later, separate change is a fence: any stray resize of the burst would
  // have come before it.
  h.setSize("burst", "a", 60, 20);
  ASSERT_TRUE(b->waitFor([&] { return b->resizes().size() >= 2; }));
  ASSERT_TRUE(h.waitUpdated(updatesBefore + 2));

  using Size = std::pair<std::uint16_t, std::uint16_t>;
  const std::vector<Size> want = {{70, 20}, {60, 20}};
  EXPECT_EQ(a->resizes(), want);
  EXPECT_EQ(b->resizes(), want);
  auto updated = h.updated();
  ASSERT_EQ(updated.size(), updatesBefore + 2);
  EXPECT_EQ(Size(updated[updatesBefore].cols, updated[updatesBefore].rows), Size(70, 20));
  EXPECT_EQ(Size(updated[updatesBefore + 1].cols, updated[updatesBefore + 1].rows), Size(60, 20));
}

TEST(ViewerTest, UnattachedSessionEndsAfterGracePeriod) {
  Harness h(4096, std::chrono::milliseconds(200));
  ASSERT_TRUE(h.start("lonely-session"));
  EXPECT_EQ(h.waitClosed("lonely-session"), -1);
  EXPECT_TRUE(h.hasRecord(
      Harness::record(Level::Info, "session grace expired", {{"session_id", "lonely-s"}})));
  EXPECT_FALSE(h.info("lonely-session"));
}

TEST(ViewerTest, AttachingStopsGraceAndDetachingTheLastArmsIt) {
  Harness h(4096, std::chrono::seconds(1));
  ASSERT_TRUE(h.start("kept"));
  auto sub = std::make_shared<Recorder>("s");
  ASSERT_TRUE(h.attach("kept", sub, false));
  // A session started later without viewers expires after kept's grace
  // would have: once it has ended, kept would have too.
  ASSERT_TRUE(h.start("fence"));
  ASSERT_EQ(h.waitClosed("fence"), -1);
  EXPECT_TRUE(h.info("kept")) << "attaching did not stop the grace timer";

  h.detach("kept", "s");
  EXPECT_EQ(h.waitClosed("kept"), -1);
  ASSERT_EQ(sub->closes().size(), 1u);
  EXPECT_EQ(sub->closes()[0].reason, "detached");
}

TEST(ViewerTest, RemoveViewerEverywhereDetachesItFromEverySession) {
  Harness h(4096, std::chrono::seconds(1));
  ASSERT_TRUE(h.start("both"));
  ASSERT_TRUE(h.start("gw-only"));
  auto gw1 = std::make_shared<Recorder>("gateway"), gw2 = std::make_shared<Recorder>("gateway");
  auto local = std::make_shared<Recorder>("local:1");
  ASSERT_TRUE(h.attach("both", gw1, false));
  ASSERT_TRUE(h.attach("both", local, false));
  ASSERT_TRUE(h.attach("gw-only", gw2, false));
  const std::size_t updatesBefore = h.updated().size();

  h.onLoop([&] { h.m().removeViewerEverywhere("gateway"); });
  for (const auto& gw : {gw1, gw2}) {
    ASSERT_EQ(gw->closes().size(), 1u);
    EXPECT_EQ(gw->closes()[0].reason, "detached");
  }
  EXPECT_TRUE(local->closes().empty());
  EXPECT_EQ(h.updated().size(), updatesBefore + 2);
  // The session left without viewers runs out its grace period; the
  // other one keeps going.
  EXPECT_EQ(h.waitClosed("gw-only"), -1);
  ASSERT_TRUE(h.info("both"));
  EXPECT_EQ(h.info("both")->subscribers, 1);
}

}  // namespace
}  // namespace quillvex::session
