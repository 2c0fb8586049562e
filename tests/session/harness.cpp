#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "proto/envelope.h"

namespace quillvex::session::testing {

Loop::Loop() : work_(boost::asio::make_work_guard(ioc_)) {
  thread_ = std::thread([this] {
    ioc_.run();
    ran_.set_value();
  });
}

bool Loop::finish(std::chrono::milliseconds timeout) {
  work_.reset();
  finished_ = done_.wait_for(timeout) == std::future_status::ready;
  return *finished_;
}

Loop::~Loop() {
  // A test that saw finish() fail has failed already.
  if (finished_ == false) {
    ioc_.stop();
  } else if (!finish(kEventTimeout)) {
    ADD_FAILURE() << "the loop still had work when the test ended";
    ioc_.stop();
  }
  thread_.join();
}

void Recorder::follow(boost::asio::io_context& ioc, std::shared_ptr<Session> session, bool replay) {
  session_ = std::move(session);
  timer_ = std::make_unique<boost::asio::steady_timer>(ioc);
  cursor_ = Cursor{};
  cursor_.pos = replay ? session_->scrollback().begin() : session_->scrollback().end();
  replay_.reset();
  if (replay) replay_.emplace(Replay{.end = session_->scrollback().end()});
  if (replay_ && replay_->over(cursor_.pos)) replay_.reset();
  std::lock_guard lk(mu_);
  start_ = cursor_.pos;
  cursorSeen_ = cursor_;
}

void Recorder::outputReady() {
  if (!session_ || held_) return;
  if (every_.count() > 0) {
    armTimer();
    return;
  }
  int n = 0;
  while (takeOne()) ++n;
  std::lock_guard lk(mu_);
  framesPerReady_.push_back(n);
}

void Recorder::hold(bool held) {
  held_ = held;
  if (!held_) outputReady();
}

void Recorder::drop() {
  if (timer_) timer_->cancel();
  session_.reset();
}

void Recorder::armTimer() {
  if (timerArmed_) return;
  timerArmed_ = true;
  timer_->expires_after(every_);
  timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
    self->timerArmed_ = false;
    if (ec || !self->session_ || self->held_) return;
    self->takeOne();
    if (self->session_->scrollback().end() > self->cursor_.pos) self->armTimer();
  });
}

// Takes one frame and records it; false when nothing lay after the cursor.
bool Recorder::takeOne() {
  Frame f = session_->take(cursor_, max_, replay_, id_);
  if (!f) return false;
  auto view = proto::matchSessionDataFrame(*f);
  EXPECT_TRUE(view) << "not a session.data frame: " << f->substr(0, 200);
  std::string bytes;
  if (view) {
    EXPECT_EQ(view->sessionID, session_->id());
    EXPECT_EQ(view->size, f->size());
    auto decoded = base::base64Decode(view->data);
    EXPECT_TRUE(decoded);
    if (decoded) bytes = std::move(*decoded);
  }
  std::lock_guard lk(mu_);
  out_ += bytes;
  frames_.push_back(f);
  frameSizes_.push_back(bytes.size());
  cursorSeen_ = cursor_;
  ++events_;
  cv_.notify_all();
  return true;
}

void Recorder::resized(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(mu_);
  resizes_.emplace_back(cols, rows);
  ++events_;
  cv_.notify_all();
}

void Recorder::closed(std::string_view reason, int exitCode) {
  if (reason == kReasonClosed) {
    // The session stays readable: the rest of its output comes first.
    if (session_ && !held_ && every_.count() == 0) {
      while (takeOne()) {
      }
    }
  } else {
    drop();
  }
  std::lock_guard lk(mu_);
  closes_.push_back({std::string(reason), exitCode});
  ++events_;
  cv_.notify_all();
}

std::string Recorder::output() const {
  std::lock_guard lk(mu_);
  return out_;
}
std::size_t Recorder::outputSize() const {
  std::lock_guard lk(mu_);
  return out_.size();
}
std::vector<Frame> Recorder::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}
std::vector<std::size_t> Recorder::frameSizes() const {
  std::lock_guard lk(mu_);
  return frameSizes_;
}
std::vector<int> Recorder::framesPerReady() const {
  std::lock_guard lk(mu_);
  return framesPerReady_;
}
std::uint64_t Recorder::start() const {
  std::lock_guard lk(mu_);
  return start_;
}
Cursor Recorder::cursor() const {
  std::lock_guard lk(mu_);
  return cursorSeen_;
}
std::vector<Recorder::Closed> Recorder::closes() const {
  std::lock_guard lk(mu_);
  return closes_;
}
std::vector<std::pair<std::uint16_t, std::uint16_t>> Recorder::resizes() const {
  std::lock_guard lk(mu_);
  return resizes_;
}

bool Recorder::waitOutput(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return out_.find(needle) != std::string::npos; });
}

bool Recorder::waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(mu_);
  for (;;) {
    // pred may call the recorder's accessors, so it runs unlocked; the event
    // counter catches what happens meanwhile.
    std::uint64_t seen = events_;
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    if (!cv_.wait_until(lk, deadline, [&] { return events_ != seen; })) {
      lk.unlock();
      return pred();
    }
  }
}

Harness::Harness(std::size_t scrollback, std::chrono::nanoseconds grace,
                 std::shared_ptr<ScrollbackArena> arena)
    : homeEnv_("HOME", home_.path()),
      shellEnv_("SHELL", "/bin/sh"),
      envEnv_("ENV", std::nullopt),
      logger_(
          [this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
            cv_.notify_all();
          },
          base::Level::Debug) {
  Manager::Hooks hooks;
  hooks.onCreated = [this](const SessionInfo& info) {
    std::lock_guard lk(mu_);
    created_.push_back(info);
    cv_.notify_all();
  };
  hooks.onUpdated = [this](const SessionInfo& info) {
    std::lock_guard lk(mu_);
    updated_.push_back(info);
    cv_.notify_all();
  };
  hooks.onClosed = [this](const std::string& id, int code) {
    std::lock_guard lk(mu_);
    closed_.emplace_back(id, code);
    cv_.notify_all();
  };
  onLoop([&] {
    manager_ = std::make_unique<Manager>(loop_.ioc(), logger_, scrollback, grace, std::move(hooks),
                                         std::move(arena));
  });
}

Harness::~Harness() {
  onLoop([&] {
    manager_.reset();
    for (auto& v : viewers_) v->drop();
    viewers_.clear();
  });
}

std::shared_ptr<Session> Harness::start(const std::string& id, std::uint16_t cols,
                                        std::uint16_t rows, const std::string& shell,
                                        const std::string& workDir) {
  auto s = startSession(id, shell, cols, rows, workDir);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? *s : nullptr;
}

base::Result<std::shared_ptr<Session>> Harness::startSession(const std::string& id,
                                                             const std::string& shell,
                                                             std::uint16_t cols, std::uint16_t rows,
                                                             const std::string& workDir) {
  return onLoop([&] { return manager_->startSession(id, shell, cols, rows, workDir); });
}

void Harness::input(const std::string& id, std::string_view text) {
  const std::string encoded = base::base64Encode(text);
  onLoop([&] { manager_->write(id, encoded); });
}

base::Result<> Harness::attach(const std::string& id, const std::shared_ptr<Recorder>& viewer,
                               bool replay) {
  return onLoop([&]() -> base::Result<> {
    auto s = manager_->getSession(id);
    if (s) viewer->follow(loop_.ioc(), s, replay);
    viewers_.push_back(viewer);
    return manager_->addViewer(id, viewer);
  });
}

void Harness::detach(const std::string& id, const std::string& viewerID) {
  onLoop([&] { manager_->removeViewer(id, viewerID); });
}

void Harness::setSize(const std::string& id, const std::string& viewerID, std::uint16_t cols,
                      std::uint16_t rows) {
  onLoop([&] { manager_->setViewerSize(id, viewerID, cols, rows); });
}

void Harness::close(const std::string& id) {
  onLoop([&] { manager_->close(id); });
}

std::optional<SessionInfo> Harness::info(const std::string& id) {
  return onLoop([&]() -> std::optional<SessionInfo> {
    auto s = manager_->getSession(id);
    if (!s) return std::nullopt;
    return s->info();
  });
}

std::optional<int> Harness::waitClosed(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<int> code;
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& [cid, c] : closed_) {
      if (cid == id) code = c;
    }
    return code.has_value();
  });
  return code;
}

std::vector<std::pair<std::string, int>> Harness::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
std::vector<SessionInfo> Harness::created() const {
  std::lock_guard lk(mu_);
  return created_;
}
std::vector<SessionInfo> Harness::updated() const {
  std::lock_guard lk(mu_);
  return updated_;
}
bool Harness::waitUpdated(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return updated_.size() >= count; });
}

static std::string stripTime(std::string_view line) {
  auto sp = line.find(' ');
  std::string out(sp == std::string_view::npos ? line : line.substr(sp + 1));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<std::string> Harness::logLines() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(stripTime(l));
  return out;
}

std::string Harness::record(base::Level level, std::string_view msg,
                            std::initializer_list<base::Attr> attrs) {
  return stripTime(base::Logger::formatLine("T", level, msg, attrs));
}

bool Harness::hasRecord(const std::string& line) const {
  auto lines = logLines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Harness::waitRecord(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return stripTime(l) == line; });
  });
}

int childCount() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    int pid;
    while (f >> pid) ++n;
  }
  return n;
}

}  // namespace quillvex::session::testing
