// A window change, seen on a real terminal emulator: the built program runs
// `attach` inside a pane of a private tmux server against a stand-in agent in
// the test process, and the test reads the pane's screen and cursor from
// tmux. A change of the window must leave the session's text and cursor where
// they were (or move them up together, never onto the bar's row), and leave
// exactly one bar on the screen, on the last row.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "attach/attach_harness.h"
#include "base/base64.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "support/accepting_listener.h"
#include "support/testenv.h"
#include "support/tmux_pane.h"

namespace quillvex::attach {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFullID = "4f1d2c3b-aaaa-4bbb-8ccc-0123456789ab";
// What the bar shows of itself on every terminal wide enough.
constexpr std::string_view kBarMark = "[quillvex] sess:4f1d2c3b";

// Plays the agent for one attach: answers the list and the attach request,
// records the size frames the client sends, and puts output and session
// updates on the stream. When `follow` is set it answers every size frame
// with a session update of that size, as the agent does when this client is
// the session's only viewer.
class StandInAgent {
 public:
  StandInAgent(const std::string& socketPath, bool follow) : follow_(follow) {
    auto l = testing::AcceptingListener::bind(socketPath);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    if (!l) return;
    listener_ = std::move(*l);
    EXPECT_TRUE(listener_->listen().has_value());
    thread_ = std::thread([this] { serve(); });
  }
  ~StandInAgent() {
    if (!listener_) return;
    listener_->wake();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->close();
    }
    thread_.join();
  }

  void sendOutput(std::string_view bytes) {
    send(R"({"type":"session.data","data":{"session_id":")" + std::string(kFullID) +
         R"(","data":")" + base::base64Encode(bytes) + R"("}})");
  }
  void sendUpdate(int cols, int rows) {
    send(R"({"type":"session.updated","data":{"snapshot":{"id":")" + std::string(kFullID) +
         R"(","cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}}}");
  }

  // Waits until the client has sent a size frame of cols x rows.
  bool waitSize(int cols, int rows) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] {
      for (const auto& s : sizes_) {
        if (s == std::pair{cols, rows}) return true;
      }
      return false;
    });
  }

 private:
  void send(const std::string& envelope) {
    std::shared_ptr<localipc::Conn> c;
    {
      std::lock_guard lock(mu_);
      c = conn_;
    }
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->writeAll(envelope).has_value());
  }

  void serve() {
    auto list = listener_->accept();
    if (!list) return;
    if (!testing::answerList(**list, std::string(kFullID), 100, 30)) return;
    auto attach = listener_->accept();
    if (!attach) return;
    localipc::JsonReader r(**attach);
    if (!r.next()) return;
    {
      std::lock_guard lock(mu_);
      conn_ = *attach;
    }
    (void)(*attach)->writeAll(R"({"ok":true,"id":")" + std::string(kFullID) + "\"}\n");
    for (;;) {
      auto obj = r.next();
      if (!obj) return;
      const auto v = boost::json::parse(*obj).as_object();
      if (v.at("type").as_string() != "session.resize") continue;
      const auto& d = v.at("data").as_object();
      const int cols = static_cast<int>(d.at("cols").as_int64());
      const int rows = static_cast<int>(d.at("rows").as_int64());
      // The update goes out before the frame is seen, so that it is on the
      // stream ahead of anything the test sends once it has seen the frame.
      if (follow_) sendUpdate(cols, rows);
      std::lock_guard lock(mu_);
      sizes_.emplace_back(cols, rows);
      cv_.notify_all();
    }
  }

  const bool follow_;
  std::unique_ptr<testing::AcceptingListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<localipc::Conn> conn_;    // guarded by mu_
  std::vector<std::pair<int, int>> sizes_;  // guarded by mu_
};

using Screen = testing::PaneLook;

// Whether row `row` of the look shows the status bar.
bool barAt(const Screen& s, int row) {
  return row >= 0 && row < std::ssize(s.rows) && s.rows[row].find(kBarMark) != std::string::npos;
}

// The rows above the bar of a screen `rows` high, with the session's area
// rows 0 .. bottom-1, that is `before` changed by nothing but scrolling up
// `shift` rows (for the window change) and `more` output at the cursor
// (more[0] on the cursor's row, the rest on lines of their own): the text
// down to the cursor's row kept, the new lines after it, blank rows.
std::vector<std::string> expectedAfter(const Screen& before, int shift, int rows, int bottom,
                                       const std::vector<std::string>& more) {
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
    StandInAgent agent(home.runtimeDir() + "/quillvex-agent.sock", c.viewerRows == 0);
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
    // The cursor keeps its column and its row's text, inside the session's
    // area; the rows above it keep theirs; below it nothing but the bar on
    // the last row.
    const auto kept = [&](const Screen& s) {
      if (s.width != c.cols || s.height != c.rows || std::ssize(s.rows) != c.rows) return false;
      const int shift = before->cy - s.cy;
      if (s.cx != before->cx || shift < 0 || s.cy >= bottom) return false;
      return std::vector(s.rows.begin(), s.rows.end() - 1) ==
                 expectedAfter(*before, shift, c.rows, bottom, {""}) &&
             barAt(s, c.rows - 1);
    };
    const auto after = pane.waitFor(kept, "the session's text and cursor kept");
    if (!after) continue;

    // The next command and its output go on from the cursor.
    agent.sendOutput("typed\r\nout\r\n$ ");
    const auto expected = expectedAfter(*after, 0, c.rows, bottom, {"typed", "out", "$"});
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
