// Shared pieces of the session tests: a subscriber that records what it is
// given, and a manager wired to a capturing logger and recording hooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "session/manager.h"
#include "support/testenv.h"

namespace quillvex::session::testing {

using namespace std::chrono_literals;

inline constexpr auto kEventTimeout = std::chrono::seconds(30);

// A subscriber that records every call. Thread-safe; waits are bounded.
class Recorder : public Subscriber {
 public:
  struct Closed {
    std::string reason;
    int code;
  };

  explicit Recorder(std::string id) : id_(std::move(id)) {}

  void close(std::string_view reason, int exitCode) override;
  const std::string& id() const override { return id_; }
  void notifyResize(std::uint16_t cols, std::uint16_t rows) override;
  base::Result<> write(const Output& output) override;

  // Called inside each Write before it is recorded (e.g. to slow it down),
  // with the number of Write calls that began before this one.
  void onWrite(std::function<void(std::size_t writeIndex)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
  }
  // Makes each Write fail with this text.
  void failWrites(std::string text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }
  // Makes each Write take the output's frame, kept in frames().
  void keepFrames() {
    std::lock_guard lk(mu_);
    keepFrames_ = true;
  }

  std::string output() const;
  std::size_t outputSize() const;
  std::vector<std::size_t> writeSizes() const;
  std::vector<Delivery> deliveries() const;  // of each Write, in order
  std::vector<Frame> frames() const;         // with keepFrames()
  std::vector<Closed> closes() const;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const;

  // Waits until the output contains `needle`.
  bool waitOutput(std::string_view needle, std::chrono::milliseconds timeout = kEventTimeout) const;
  // Waits until `pred` holds; pred may call the accessors above.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = kEventTimeout) const;

 private:
  const std::string id_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t events_ = 0;  // counts recorded calls
  std::size_t writesStarted_ = 0;
  std::string out_;
  std::vector<std::size_t> writes_;
  std::vector<Delivery> deliveries_;
  std::vector<Frame> frames_;
  bool keepFrames_ = false;
  std::vector<Closed> closes_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
  std::function<void(std::size_t)> hook_;
  std::optional<std::string> fail_;
};

// A Manager whose hooks and log records are recorded, with a private HOME and
// SHELL=/bin/sh for the shells it starts.
class Harness {
 public:
  explicit Harness(std::size_t scrollback = 256 * 1024,
                   std::chrono::nanoseconds grace = std::chrono::hours(1));
  ~Harness();

  Manager& m() { return *manager_; }

  // Starts /bin/sh with the given size and fails the test on error.
  std::shared_ptr<Session> start(const std::string& id, std::uint16_t cols = 0,
                                 std::uint16_t rows = 0);
  // Writes text into the session through the Base64 interface.
  void input(const std::string& id, std::string_view text);

  // Waits for onClosed of `id`; its exit code, or nullopt on timeout.
  std::optional<int> waitClosed(const std::string& id,
                                std::chrono::milliseconds timeout = kEventTimeout);
  std::vector<SessionInfo> created() const;
  std::vector<SessionInfo> updated() const;
  bool waitUpdated(std::size_t count, std::chrono::milliseconds timeout = kEventTimeout) const;

  // Log lines with their time field removed ("level=INFO msg=...").
  std::vector<std::string> logLines() const;
  // The line a record with these fields makes, time field removed.
  static std::string record(base::Level level, std::string_view msg,
                            std::initializer_list<base::Attr> attrs);
  bool hasRecord(const std::string& line) const;
  bool waitRecord(const std::string& line, std::chrono::milliseconds timeout = kEventTimeout) const;

 private:
  quillvex::testing::TempDir home_;
  quillvex::testing::ScopedEnv homeEnv_, shellEnv_, envEnv_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<SessionInfo> created_, updated_;
  std::vector<std::pair<std::string, int>> closed_;
  base::Logger logger_;
  std::unique_ptr<Manager> manager_;
};

// Text the shell prints only when it runs a command, not when it echoes the
// typed line: `echo` of "<tag>$((1+1))" shows up as "<tag>2".
inline std::string marker(const std::string& tag) {
  return tag + "2";
}
inline std::string echoMarker(const std::string& tag) {
  return "echo " + tag + "$((1+1))\n";
}

}  // namespace quillvex::session::testing
