// A stand-in agent for tests that watch the attach client on a real terminal
// emulator (a tmux pane): it answers the list and the attach request of the
// built program, records the size frames the client sends, and puts output
// and session updates on the attach stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "attach/attach_harness.h"
#include "base/base64.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "support/accepting_listener.h"
#include "support/tmux_pane.h"

namespace quillvex::testing {

// The session every ScreenAgent serves, and what the bar shows of it on
// every terminal wide enough.
inline constexpr std::string_view kScreenSessionID = "4f1d2c3b-aaaa-4bbb-8ccc-0123456789ab";
inline constexpr std::string_view kBarMark = "[quillvex] sess:4f1d2c3b";

// Whether row `row` of the look shows the status bar.
inline bool barAt(const PaneLook& s, int row) {
  return row >= 0 && row < std::ssize(s.rows) && s.rows[row].find(kBarMark) != std::string::npos;
}

// How many rows of the look show the status bar.
inline int barsShown(const PaneLook& s) {
  int n = 0;
  for (int row = 0; row < std::ssize(s.rows); ++row) n += barAt(s, row) ? 1 : 0;
  return n;
}

// What the list says of the session before the attach.
struct Listed {
  int cols = 100, rows = 30;
  int subscribers = 0;
};

// Plays the agent for one attach. When `follow` is set it answers every size
// frame with a session update of that size, as the agent does when this
// client is the session's only viewer.
class ScreenAgent {
 public:
  ScreenAgent(const std::string& socketPath, bool follow, Listed listed = {})
      : follow_(follow), listed_(listed) {
    auto l = AcceptingListener::bind(socketPath);
    EXPECT_TRUE(l.has_value()) << l.error().text();
    if (!l) return;
    listener_ = std::move(*l);
    EXPECT_TRUE(listener_->listen().has_value());
    thread_ = std::thread([this] { serve(); });
  }
  ~ScreenAgent() {
    if (!listener_) return;
    listener_->wake();
    {
      std::lock_guard lock(mu_);
      if (conn_) conn_->close();
    }
    thread_.join();
  }
  ScreenAgent(const ScreenAgent&) = delete;
  ScreenAgent& operator=(const ScreenAgent&) = delete;

  // One frame of session output: one chunk for the client's filter.
  void sendOutput(std::string_view bytes) {
    send(R"({"type":"session.data","data":{"session_id":")" + std::string(kScreenSessionID) +
         R"(","data":")" + base::base64Encode(bytes) + R"("}})");
  }
  void sendUpdate(int cols, int rows) {
    send(R"({"type":"session.updated","data":{"snapshot":{"id":")" + std::string(kScreenSessionID) +
         R"(","cols":)" + std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) + "}}}");
  }

  // Waits until the client has sent a size frame of cols x rows.
  bool waitSize(int cols, int rows) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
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
    if (!answerList(**list, std::string(kScreenSessionID), listed_.cols, listed_.rows,
                    listed_.subscribers)) {
      return;
    }
    auto attach = listener_->accept();
    if (!attach) return;
    localipc::JsonReader r(**attach);
    if (!r.next()) return;
    {
      std::lock_guard lock(mu_);
      conn_ = *attach;
    }
    (void)(*attach)->writeAll(R"({"ok":true,"id":")" + std::string(kScreenSessionID) + "\"}\n");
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
  const Listed listed_;
  std::unique_ptr<AcceptingListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<localipc::Conn> conn_;    // guarded by mu_
  std::vector<std::pair<int, int>> sizes_;  // guarded by mu_
};

}  // namespace quillvex::testing
