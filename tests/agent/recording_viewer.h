// A viewer for agent tests: it takes every byte of a session's output as
// soon as it is told (on the agent's loop) and keeps it for the test's
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "session/session.h"
#include "session/viewer.h"
#include "support/testenv.h"

namespace quillvex::agent {

class RecordingViewer final : public session::Viewer {
 public:
  // Reads `session` from its oldest byte (replay) or from now on; keeps the
  // text unless `keep` is false (then it only counts).
  RecordingViewer(std::shared_ptr<session::Session> session, std::string id, bool replay,
                  bool keep = true)
      : session_(std::move(session)), id_(std::move(id)), keep_(keep) {
    cursor_.pos = replay ? session_->scrollback().begin() : session_->scrollback().end();
  }

  const std::string& id() const override { return id_; }
  std::uint64_t position() const override { return cursor_.pos; }
  void outputReady() override {
    const auto& ring = session_->scrollback();
    cursor_.pos = std::max(cursor_.pos, ring.begin());
    const auto slice = ring.peek(cursor_.pos, ring.capacity());
    cursor_.pos += slice.size();
    bytes_ += slice.size();
    if (!keep_) return;
    std::lock_guard lock(mu_);
    text_.append(slice.first.begin(), slice.first.end());
    text_.append(slice.second.begin(), slice.second.end());
  }
  void resized(std::uint16_t, std::uint16_t) override {}
  void closed(std::string_view, int) override {}

  std::uint64_t bytes() const { return bytes_.load(); }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  bool waitFor(const std::string& needle,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return testing::waitUntil([&] { return text().find(needle) != std::string::npos; }, limit);
  }

 private:
  const std::shared_ptr<session::Session> session_;
  const std::string id_;
  const bool keep_;
  session::Cursor cursor_;  // loop only
  std::atomic<std::uint64_t> bytes_{0};
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace quillvex::agent
