// Shared pieces of the session tests: a loop run by a thread of its own (as
// the agent runs its one loop), a viewer that records what it takes, and a
// manager on that loop wired to a capturing logger and recording hooks.
//
// Sessions and the manager belong to the loop: the test thread reaches them
// only through onLoop(), which runs a function there and waits for it.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "session/manager.h"
#include "support/testenv.h"

namespace quillvex::session::testing {

using namespace std::chrono_literals;

inline constexpr auto kEventTimeout = std::chrono::seconds(30);

// An io_context run by one thread of its own until the object goes away.
class Loop {
 public:
  Loop();
  // finish(kEventTimeout), failing the test when the loop had not run out of
  // work by then; then stops it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  boost::asio::io_context& ioc() { return ioc_; }

  // Lets the loop run until it has nothing more to do: true when it got
  // there within `timeout`. The loop takes no more calls after.
  bool finish(std::chrono::milliseconds timeout);

  // Runs fn on the loop and returns its result. A loop that does not get to
  // it within kEventTimeout aborts the test program (fn's references would
  // dangle otherwise).
  template <typename F>
  std::invoke_result_t<F&> run(F&& fn) {
    using R = std::invoke_result_t<F&>;
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    std::packaged_task<R()> task([&fn]() -> R { return fn(); });
    auto done = task.get_future();
    boost::asio::post(ioc_, [&task] { task(); });
    if (done.wait_for(kEventTimeout) != std::future_status::ready) {
      std::fputs("session test: the loop did not run a call in time\n", stderr);
      std::abort();
    }
    return done.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::promise<void> ran_;  // set when run() has returned
  std::future<void> done_ = ran_.get_future();
  std::optional<bool> finished_;  // what finish() found, once called
  std::thread thread_;
};

// A viewer that takes the output after its cursor and records it, decoded,
// with every call it gets. A replay (follow() with `replay`) goes with the
// terminal's queries left out, as the agent's viewers take it. By default it takes everything as
// soon as it is told (a viewer that keeps up); pace() and hold() make it slower. Its loop-side
// members are touched only on the loop; what it recorded is read from any thread, under its mutex;
// waits are bounded.
class Recorder final : public Viewer, public std::enable_shared_from_this<Recorder> {
 public:
  struct Closed {
    std::string reason;
    int code;
  };

  explicit Recorder(std::string id) : id_(std::move(id)) {}

  // Viewer, on the loop.
  const std::string& id() const override { return id_; }
  std::uint64_t position() const override { return cursor_.pos; }
  void outputReady() override;
  void resized(std::uint16_t cols, std::uint16_t rows) override;
  void closed(std::string_view reason, int exitCode) override;

  // On the loop, before the viewer is added: the session it reads, from its
  // oldest byte (a replay) or from its end (live output only).
  void follow(boost::asio::io_context& ioc, std::shared_ptr<Session> session, bool replay);
  // Before it is added: at most `max` bytes a frame and, with `every` > 0,
  // one frame per `every` (a slow connection).
  void pace(std::size_t max, std::chrono::milliseconds every = {}) {
    max_ = max;
    every_ = every;
  }
  // On the loop: while held it only notes that output is ready; un-holding
  // takes what waits (at its pace).
  void hold(bool held);
  // On the loop: forgets the session (the end of a test).
  void drop();

  // Read from any thread.
  std::string output() const;
  std::size_t outputSize() const;
  std::vector<Frame> frames() const;
  std::vector<std::size_t> frameSizes() const;
  // For each outputReady taken at once (not held or paced): the number of
  // frames that call took.
  std::vector<int> framesPerReady() const;
  // The cursor's place where the viewer started, and now.
  std::uint64_t start() const;
  Cursor cursor() const;
  std::vector<Closed> closes() const;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const;

  // Waits until the output contains `needle`.
  bool waitOutput(std::string_view needle, std::chrono::milliseconds timeout = kEventTimeout) const;
  // Waits until `pred` holds; pred may call the accessors above.
  bool waitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = kEventTimeout) const;

 private:
  bool takeOne();
  void armTimer();

  const std::string id_;
  // Loop side.
  std::shared_ptr<Session> session_;
  std::unique_ptr<boost::asio::steady_timer> timer_;
  Cursor cursor_;
  std::optional<Replay> replay_;  // while the cursor is in the replay
  std::size_t max_ = std::size_t{1} << 20;
  std::chrono::milliseconds every_{0};
  bool held_ = false;
  bool timerArmed_ = false;
  // Recorded.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::uint64_t events_ = 0;  // counts recorded calls
  std::string out_;
  std::vector<Frame> frames_;
  std::vector<std::size_t> frameSizes_;
  std::vector<int> framesPerReady_;
  std::uint64_t start_ = 0;
  Cursor cursorSeen_;
  std::vector<Closed> closes_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
};

// A Manager on its own loop whose hooks and log records are recorded, with a
// private HOME and SHELL=/bin/sh for the shells it starts.
class Harness {
 public:
  // With `arena`, the rings lie in its slots (of `scrollback` bytes).
  explicit Harness(std::size_t scrollback = 256 * 1024,
                   std::chrono::nanoseconds grace = std::chrono::hours(1),
                   std::shared_ptr<ScrollbackArena> arena = nullptr);
  ~Harness();

  Loop& loop() { return loop_; }
  // The manager: only inside onLoop().
  Manager& m() { return *manager_; }
  template <typename F>
  std::invoke_result_t<F&> onLoop(F&& fn) {
    return loop_.run(std::forward<F>(fn));
  }

  // Starts a session and fails the test on error.
  std::shared_ptr<Session> start(const std::string& id, std::uint16_t cols = 0,
                                 std::uint16_t rows = 0, const std::string& shell = "/bin/sh",
                                 const std::string& workDir = {});
  base::Result<std::shared_ptr<Session>> startSession(const std::string& id,
                                                      const std::string& shell, std::uint16_t cols,
                                                      std::uint16_t rows,
                                                      const std::string& workDir = {});
  // Writes text into the session through the Base64 interface.
  void input(const std::string& id, std::string_view text);
  // The viewer follows the session (from its oldest byte with `replay`) and
  // is added to it.
  base::Result<> attach(const std::string& id, const std::shared_ptr<Recorder>& viewer,
                        bool replay);
  void detach(const std::string& id, const std::string& viewerID);
  void setSize(const std::string& id, const std::string& viewerID, std::uint16_t cols,
               std::uint16_t rows);
  void close(const std::string& id);
  // The live session's snapshot; nullopt when there is none.
  std::optional<SessionInfo> info(const std::string& id);

  // Waits for onClosed of `id`; its exit code, or nullopt on timeout.
  std::optional<int> waitClosed(const std::string& id,
                                std::chrono::milliseconds timeout = kEventTimeout);
  std::vector<std::pair<std::string, int>> closed() const;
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
  Loop loop_;  // first: it outlives everything on it
  quillvex::testing::TempDir home_;
  quillvex::testing::ScopedEnv homeEnv_, shellEnv_, envEnv_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<SessionInfo> created_, updated_;
  std::vector<std::pair<std::string, int>> closed_;
  base::Logger logger_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::shared_ptr<Recorder>> viewers_;  // every one attached, dropped at the end
};

// Children of this process that exist now (zombies included).
int childCount();

// Text the shell prints only when it runs a command, not when it echoes the
// typed line: `echo` of "<tag>$((1+1))" shows up as "<tag>2".
inline std::string marker(const std::string& tag) {
  return tag + "2";
}
inline std::string echoMarker(const std::string& tag) {
  return "echo " + tag + "$((1+1))\n";
}

}  // namespace quillvex::session::testing
