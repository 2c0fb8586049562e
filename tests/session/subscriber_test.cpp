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

TEST(SubscriberTest, ReplayOnlyWhenAskedAndOnlyWhatWasPrinted) {
  Harness h;
  quillvex::testing::TempDir dir;
  ASSERT_TRUE(h.m().startSession("q", quietShell(dir), 0, 0));
  auto first = std::make_shared<Recorder>("first");
  ASSERT_TRUE(h.m().addSubscriber("q", first, true));
  EXPECT_TRUE(first->writeSizes().empty()) << "replay of an empty scrollback";

  h.input("q", "abc\n");
  ASSERT_TRUE(first->waitOutput("got abc\r\n"));
  auto noReplay = std::make_shared<Recorder>("no-replay");
  auto replay = std::make_shared<Recorder>("replay");
  ASSERT_TRUE(h.m().addSubscriber("q", noReplay, false));
  ASSERT_TRUE(h.m().addSubscriber("q", replay, true));
  EXPECT_TRUE(noReplay->writeSizes().empty());
  ASSERT_EQ(replay->writeSizes().size(), 1u);
  EXPECT_EQ(replay->output(), first->output()) << "the replay is everything printed so far";

  h.input("q", "z\n");
  ASSERT_TRUE(h.waitClosed("q"));
  EXPECT_EQ(noReplay->output(), "z\r\n");
  EXPECT_EQ(replay->output(), first->output());
}

// Continuous output raced against many attaches with replay: each
// subscriber's stream must be one gap-free, duplicate-free piece of the
// session's output, starting with a full scrollback.
TEST(SubscriberTest, ReplayThenLiveIsExactlyOnceUnderRace) {
  constexpr std::size_t kScrollback = 16 * 1024;
  constexpr int kAttaches = 40;
  Harness h(kScrollback);
  ASSERT_TRUE(h.start("race"));
  auto master = std::make_shared<Recorder>("master");
  ASSERT_TRUE(h.m().addSubscriber("race", master, false));
  h.input("race", "stty -echo; i=0; while :; do echo $i; i=$((i+1)); done\n");
  // Until the ring has wrapped a few times.
  ASSERT_TRUE(master->waitFor([&] { return master->outputSize() > 3 * kScrollback; }));

  std::vector<std::shared_ptr<Recorder>> subs;
  for (int i = 0; i < kAttaches; ++i) {
    auto sub = std::make_shared<Recorder>("r" + std::to_string(i));
    // Every other subscriber is slow to take its replay, so that live chunks
    // pile up behind it.
    if (i % 2 == 0) {
      sub->onWrite([](std::size_t index) {
        if (index == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
    }
    ASSERT_TRUE(h.m().addSubscriber("race", sub, true));
    subs.push_back(sub);
    std::size_t seen = master->outputSize();
    ASSERT_TRUE(master->waitFor([&] { return master->outputSize() > seen + 2000; }));
    if (i >= 3) h.m().removeSubscriber("race", subs[i - 3]->id());
  }
  h.m().close("race");
  ASSERT_TRUE(h.waitClosed("race"));

  const std::string all = master->output();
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

  for (const auto& sub : subs) {
    std::string got = sub->output();
    auto sizes = sub->writeSizes();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes[0], kScrollback) << sub->id() << ": the replay is the full scrollback";
    // Told apart by the session, not guessed: the replay, then what came
    // meanwhile, then live output.
    auto kinds = sub->deliveries();
    EXPECT_EQ(kinds.front(), Delivery::Replay) << sub->id();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Delivery::Replay), 1) << sub->id();
    EXPECT_TRUE(std::is_sorted(kinds.begin(), kinds.end())) << sub->id();
    EXPECT_GT(got.size(), kScrollback) << sub->id() << " got no live output";
    // Its first 64 bytes hold several of the (unique) numbers, so they occur
    // in the whole stream once: from there on the streams must agree.
    auto at = all.find(std::string_view(got).substr(0, 64));
    EXPECT_TRUE(at != std::string::npos && all.compare(at, got.size(), got) == 0)
        << sub->id() << ": replay and live output are not one contiguous piece";
  }
  // The ones still attached at the end got everything to the end.
  for (int i = kAttaches - 3; i < kAttaches; ++i) {
    EXPECT_TRUE(all.ends_with(subs[i]->output())) << subs[i]->id();
    EXPECT_EQ(subs[i]->closes().size(), 1u);
  }
}

TEST(SubscriberTest, ReplacedDetachedAndTheirHooks) {
  Harness h;
  ASSERT_TRUE(h.start("s"));
  auto a1 = std::make_shared<Recorder>("a"), a2 = std::make_shared<Recorder>("a");
  auto b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.m().addSubscriber("s", a1, false));
  ASSERT_TRUE(h.m().addSubscriber("s", b, false));
  ASSERT_EQ(h.updated().size(), 2u);
  EXPECT_EQ(h.updated().back().subscribers, 2);

  ASSERT_TRUE(h.m().addSubscriber("s", a2, false));
  ASSERT_EQ(a1->closes().size(), 1u);
  EXPECT_EQ(a1->closes()[0].reason, "replaced");
  EXPECT_EQ(a1->closes()[0].code, 0);
  EXPECT_EQ(h.updated().size(), 2u) << "a replacement calls no hook";
  EXPECT_EQ(h.m().getSession("s")->info().subscribers, 2);

  h.m().removeSubscriber("s", "nobody");
  h.m().removeSubscriber("nosession", "a");
  EXPECT_EQ(h.updated().size(), 2u);

  h.m().removeSubscriber("s", "a");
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
  EXPECT_EQ(h.m().addSubscriber("nosession", b, false).error().text(), "session not found");
}

// Every live subscriber of a chunk gets the same frame, built once, and it is
// the chunk's "session.data" frame of this session.
TEST(SubscriberTest, LiveSubscribersShareOneFramePerChunk) {
  Harness h;
  quillvex::testing::TempDir dir;
  ASSERT_TRUE(h.m().startSession("shared", quietShell(dir), 0, 0));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  a->keepFrames();
  b->keepFrames();
  ASSERT_TRUE(h.m().addSubscriber("shared", a, false));
  ASSERT_TRUE(h.m().addSubscriber("shared", b, false));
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

TEST(SubscriberTest, WriteErrorsAreLoggedAndTheSubscriberStays) {
  Harness h;
  ASSERT_TRUE(h.start("err-session"));
  auto probe = std::make_shared<Recorder>("probe");
  ASSERT_TRUE(h.m().addSubscriber("err-session", probe, false));
  h.input("err-session", echoMarker("X"));
  ASSERT_TRUE(probe->waitOutput(marker("X")));

  auto bad = std::make_shared<Recorder>("bad");
  bad->failWrites("broken pipe");
  ASSERT_TRUE(h.m().addSubscriber("err-session", bad, true));
  EXPECT_TRUE(h.hasRecord(
      Harness::record(Level::Debug, "scrollback replay error",
                      {{"session_id", "err-sess"}, {"error", base::Error("broken pipe")}})));
  h.input("err-session", echoMarker("Y"));
  ASSERT_TRUE(bad->waitOutput(marker("Y"))) << "still attached after failed writes";
  EXPECT_TRUE(h.waitRecord(Harness::record(
      Level::Debug, "subscriber write error",
      {{"session_id", "err-sess"}, {"sub", "bad"}, {"error", base::Error("broken pipe")}})));
}

TEST(SubscriberTest, TerminalTakesTheSmallestReportedSize) {
  Harness h;
  ASSERT_TRUE(h.start("sz"));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.m().addSubscriber("sz", a, false));
  ASSERT_TRUE(h.m().addSubscriber("sz", b, false));
  using Size = std::pair<std::uint16_t, std::uint16_t>;
  auto waitSize = [&](Size want, std::size_t notifications) {
    EXPECT_TRUE(a->waitFor([&] { return a->resizes().size() >= notifications; }));
    EXPECT_EQ(a->resizes().back(), want);
    auto info = h.m().getSession("sz")->info();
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
  h.m().setSubscriberSize("sz", "a", 120, 40);
  h.m().setSubscriberSize("sz", "b", 80, 50);
  h.m().setSubscriberSize("sz", "later", 200, 60);
  waitSize({80, 40}, 1);
  // A zero dimension drops that entry.
  h.m().setSubscriberSize("sz", "b", 0, 50);
  waitSize({120, 40}, 2);
  // Removing the subscriber with the smallest size lets the terminal grow.
  h.m().setSubscriberSize("sz", "b", 100, 30);
  waitSize({100, 30}, 3);
  h.m().removeSubscriber("sz", "b");
  waitSize({120, 40}, 4);
  // With no entry left the terminal keeps its size; a later report moves it.
  h.m().setSubscriberSize("sz", "later", 0, 0);
  h.m().setSubscriberSize("sz", "a", 0, 0);
  h.m().setSubscriberSize("sz", "a", 90, 20);
  waitSize({90, 20}, 5);
  EXPECT_EQ(a->resizes().size(), 5u) << "emptying the entries caused a resize";
}

TEST(SubscriberTest, BurstOfSizeChangesGivesOneResize) {
  Harness h;
  ASSERT_TRUE(h.start("burst"));
  auto a = std::make_shared<Recorder>("a"), b = std::make_shared<Recorder>("b");
  ASSERT_TRUE(h.m().addSubscriber("burst", a, false));
  ASSERT_TRUE(h.m().addSubscriber("burst", b, false));
  const std::size_t updatesBefore = h.updated().size();

  // Equal to the current size: nothing is scheduled.
  h.m().setSubscriberSize("burst", "a", 80, 24);
  // A burst of three changes.
  h.m().setSubscriberSize("burst", "a", 100, 30);
  h.m().setSubscriberSize("burst", "a", 90, 28);
  h.m().setSubscriberSize("burst", "a", 70, 20);
  ASSERT_TRUE(b->waitFor([&] { return !b->resizes().empty(); }));
  // A later, separate change is a fence: any stray resize of the burst would
  // have come before it.
  h.m().setSubscriberSize("burst", "a", 60, 20);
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

TEST(SubscriberTest, UnattachedSessionEndsAfterGracePeriod) {
  Harness h(4096, std::chrono::milliseconds(200));
  ASSERT_TRUE(h.start("lonely-session"));
  EXPECT_EQ(h.waitClosed("lonely-session"), -1);
  EXPECT_TRUE(h.hasRecord(
      Harness::record(Level::Info, "session grace expired", {{"session_id", "lonely-s"}})));
  EXPECT_FALSE(h.m().getSession("lonely-session"));
}

TEST(SubscriberTest, AttachingStopsGraceAndDetachingTheLastArmsIt) {
  Harness h(4096, std::chrono::seconds(1));
  ASSERT_TRUE(h.start("kept"));
  auto sub = std::make_shared<Recorder>("s");
  ASSERT_TRUE(h.m().addSubscriber("kept", sub, false));
  // A session started later without subscribers expires after kept's grace
  // would have: once it has ended, kept would have too.
  ASSERT_TRUE(h.start("fence"));
  ASSERT_EQ(h.waitClosed("fence"), -1);
  EXPECT_TRUE(h.m().getSession("kept")) << "attaching did not stop the grace timer";

  h.m().removeSubscriber("kept", "s");
  EXPECT_EQ(h.waitClosed("kept"), -1);
  ASSERT_EQ(sub->closes().size(), 1u);
  EXPECT_EQ(sub->closes()[0].reason, "detached");
}

TEST(SubscriberTest, RemoveSubscriberByDetachesMatchesEverywhere) {
  Harness h(4096, std::chrono::seconds(1));
  ASSERT_TRUE(h.start("both"));
  ASSERT_TRUE(h.start("gw-only"));
  auto gw1 = std::make_shared<Recorder>("gateway"), gw2 = std::make_shared<Recorder>("gateway");
  auto local = std::make_shared<Recorder>("local:1");
  ASSERT_TRUE(h.m().addSubscriber("both", gw1, false));
  ASSERT_TRUE(h.m().addSubscriber("both", local, false));
  ASSERT_TRUE(h.m().addSubscriber("gw-only", gw2, false));
  const std::size_t updatesBefore = h.updated().size();

  h.m().removeSubscriberBy(
      [](const std::string&, const std::string& subID) { return subID == "gateway"; });
  for (const auto& gw : {gw1, gw2}) {
    ASSERT_EQ(gw->closes().size(), 1u);
    EXPECT_EQ(gw->closes()[0].reason, "detached");
  }
  EXPECT_TRUE(local->closes().empty());
  EXPECT_EQ(h.updated().size(), updatesBefore + 2);
  // The session left without subscribers runs out its grace period; the
  // other one keeps going.
  EXPECT_EQ(h.waitClosed("gw-only"), -1);
  EXPECT_TRUE(h.m().getSession("both"));
  EXPECT_EQ(h.m().getSession("both")->info().subscribers, 1);
}

}  // namespace
}  // namespace quillvex::session
