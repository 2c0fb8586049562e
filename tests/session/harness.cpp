#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/base64.h"

namespace quillvex::session::testing {

void Recorder::close(std::string_view reason, int exitCode) {
  std::lock_guard lk(mu_);
  closes_.push_back({std::string(reason), exitCode});
  ++events_;
  cv_.notify_all();
}

void Recorder::notifyResize(std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lk(mu_);
  resizes_.emplace_back(cols, rows);
  ++events_;
  cv_.notify_all();
}

base::Result<> Recorder::write(const Output& output) {
  const auto bytes = output.bytes();
  std::function<void(std::size_t)> hook;
  std::size_t index;
  {
    std::lock_guard lk(mu_);
    hook = hook_;
    index = writesStarted_++;
  }
  if (hook) hook(index);
  std::lock_guard lk(mu_);
  writes_.push_back(bytes.size());
  deliveries_.push_back(output.delivery());
  if (keepFrames_) frames_.push_back(output.dataFrame());
  out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ++events_;
  cv_.notify_all();
  if (fail_) return base::fail(*fail_);
  return {};
}

std::string Recorder::output() const {
  std::lock_guard lk(mu_);
  return out_;
}
std::size_t Recorder::outputSize() const {
  std::lock_guard lk(mu_);
  return out_.size();
}
std::vector<Delivery> Recorder::deliveries() const {
  std::lock_guard lk(mu_);
  return deliveries_;
}

std::vector<Frame> Recorder::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::vector<std::size_t> Recorder::writeSizes() const {
  std::lock_guard lk(mu_);
  return writes_;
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

Harness::Harness(std::size_t scrollback, std::chrono::nanoseconds grace)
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
  manager_ = std::make_unique<Manager>(logger_, scrollback, grace, std::move(hooks));
}

Harness::~Harness() {
  manager_.reset();
}

std::shared_ptr<Session> Harness::start(const std::string& id, std::uint16_t cols,
                                        std::uint16_t rows) {
  auto s = manager_->startSession(id, "/bin/sh", cols, rows);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
  return s ? *s : nullptr;
}

void Harness::input(const std::string& id, std::string_view text) {
  manager_->write(id, base::base64Encode(text));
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

}  // namespace quillvex::session::testing
