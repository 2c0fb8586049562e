// The registration and agent commands: "register", "run", "unregister" and
// the hidden "handover-formats".
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "agent/handover.h"
#include "agent/register.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/log.h"
#include "base/timer.h"
#include "cli/commands.h"
#include "cli/dispatch.h"
#include "config/config.h"

namespace quillvex::cli {

namespace {

// The agent's signals: the first SIGINT or SIGTERM becomes a stop request,
// for the life of the object (later ones are swallowed, so a second Ctrl+C
// while the agent is stopping does not cut the stop short); each SIGUSR2
// before the stop calls `onUpgrade`.
//
// The signals are blocked in the constructing thread, and so in every
// thread started after it, and taken from a signalfd by a thread of this
// object: no handler runs on an arbitrary thread, and a thread blocked in a
// wait can never sit on a signal. The mask also survives an exec, so a
// signal that comes while a new image of the program starts waits for it.
// Make it before the agent starts any thread. The destructor discards what
// is still pending and gives back the old mask and dispositions. One
// instance at a time.
class AgentSignals {
 public:
  explicit AgentSignals(std::function<void()> onUpgrade) : onUpgrade_(std::move(onUpgrade)) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &oldMask_);
    sigfd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (sigfd_ < 0 || wake_ < 0) {
      // Without a signalfd the signals keep their default action.
      closeFds();
      pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
      return;
    }
    try {
      reader_ = std::thread([this] { readLoop(); });
    } catch (const std::system_error& e) {
      // No thread: the signals keep their default action, and run refuses
      // to start (see error()).
      error_ = std::string("start signal thread: ") + e.what();
      closeFds();
      pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    }
  }

  ~AgentSignals() {
    if (!reader_.joinable()) return;
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    reader_.join();
    closeFds();
    // Pending signals of an ignored signal are discarded, so unblocking
    // cannot deliver a late Ctrl+C with its default action.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old[std::size(kSignals)] = {};
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &ignore, &old[i]);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) sigaction(kSignals[i], &old[i], nullptr);
  }

  AgentSignals(const AgentSignals&) = delete;
  AgentSignals& operator=(const AgentSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Why the signals could not be taken over (empty when they were).
  const std::string& error() const { return error_; }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGUSR2};

  // The signal thread: turns each signal read from the signalfd into its
  // request, until the destructor writes to wake_.
  void readLoop() {
    pollfd fds[2] = {{sigfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      signalfd_siginfo info;
      while (read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGUSR2) {
          source_.request_stop();
        } else if (!source_.stop_requested()) {
          onUpgrade_();
        }
      }
    }
  }

  void closeFds() {
    if (sigfd_ >= 0) close(sigfd_);
    if (wake_ >= 0) close(wake_);
    sigfd_ = wake_ = -1;
  }

  const std::function<void()> onUpgrade_;
  sigset_t oldMask_{};
  int sigfd_ = -1;
  int wake_ = -1;
  std::stop_source source_;
  std::thread reader_;
  std::string error_;
};

// The upgrade under way, from its check to the exec: at most one at a time,
// so that no check's child is still running when the process executes the
// next image (it would be left unreaped, a child of an image that does not
// know it). A request while one is under way joins it. The signal thread
// begins, checks and requests; the main thread takes and finishes.
class UpgradeRequest {
 public:
  // The round of serving that a request stops; it stops at once when a
  // request is already waiting.
  void arm(std::stop_source& round) {
    std::lock_guard lock(mu_);
    round_ = &round;
    if (state_ == State::Requested) round.request_stop();
  }
  // Begins an upgrade's check; false when one is under way.
  bool begin() {
    std::lock_guard lock(mu_);
    if (state_ != State::Idle) return false;
    state_ = State::Checking;
    return true;
  }
  // The check passed: the upgrade to the checked `program` waits for the
  // main thread.
  void request(agent::ProgramFile program) {
    std::lock_guard lock(mu_);
    program_ = std::move(program);
    state_ = State::Requested;
    if (round_ != nullptr) round_->request_stop();
  }
  // Ends the round; the program file of an upgrade asked for, which the
  // caller then carries out (no other begins until finish()).
  std::optional<agent::ProgramFile> take() {
    std::lock_guard lock(mu_);
    round_ = nullptr;
    if (state_ != State::Requested) return std::nullopt;
    state_ = State::Executing;
    return std::exchange(program_, std::nullopt);
  }
  // The check failed, or the upgrade did: another may begin.
  void finish() {
    std::lock_guard lock(mu_);
    state_ = State::Idle;
  }

 private:
  enum class State { Idle, Checking, Requested, Executing };
  std::mutex mu_;
  std::stop_source* round_ = nullptr;          // guarded by mu_
  State state_ = State::Idle;                  // guarded by mu_
  std::optional<agent::ProgramFile> program_;  // guarded by mu_; set while Requested
};

// The descriptor of a handover from an earlier image (see takeHandover).
std::optional<int> handoverFd;

// The setup key given as "-" is read from standard input (first line), so
// that it need not appear in the process's arguments.
base::Result<std::string> setupKeyFrom(const std::string& option) {
  if (option != "-") return option;
  std::string line;
  if (!std::getline(std::cin, line))
    return base::fail("read setup key from standard input: no input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

base::Result<> cmdRegister(Args args) {
  std::string setupKey, api, name;
  base::FlagSet flags("register");
  flags.stringFlag("setup-key", &setupKey, "Setup key for registration (required)");
  flags.stringFlag("api", &api, "API URL (required)");
  flags.stringFlag("name", &name, "Device name (default: hostname)");
  flags.parseOrExit(args);

  if (setupKey.empty() || api.empty()) {
    std::fputs(flags.usage().c_str(), stderr);
    return base::fail("--setup-key and --api are required");
  }
  auto key = setupKeyFrom(setupKey);
  if (!key) return base::fail(key.error());
  if (name.empty()) name = agent::hostName();
  if (name.empty()) name = "unknown";

  auto cfg = agent::registerHost(api, *key, name);
  if (!cfg) return base::fail(cfg.error());
  auto path = config::filePath();
  std::printf("Registered successfully!\n");
  std::printf("  Host ID:  %s\n", cfg->hostID.c_str());
  std::printf("  Gateway:  %s\n", cfg->gatewayURL.c_str());
  std::printf("  Config:   %s\n", path ? path->c_str() : "");
  return {};
}

void takeHandover() {
  handoverFd = agent::takeHandoverFd();
  // Only "run" reads it; no other command passes it on.
  if (handoverFd) ::fcntl(*handoverFd, F_SETFD, FD_CLOEXEC);
}

base::Result<> cmdHandoverFormats(Args) {
  (void)base::writeAll(STDOUT_FILENO, agent::formatsLine());
  return {};
}

base::Result<> cmdRun(Args) {
  std::optional<agent::Handover> handover;
  base::Logger logger(STDERR_FILENO, base::Level::Info);
  if (handoverFd) {
    auto h = agent::readHandover(*std::exchange(handoverFd, std::nullopt));
    if (h) {
      handover = std::move(*h);
    } else {
      logger.error("handover unreadable", {{"error", h.error()}});
    }
  }
  // An upgrade goes on with the configuration the earlier image ran with:
  // the file is read only at a fresh start (or after an image that did not
  // hand it over), so that no state of it can end the sessions.
  auto cfg = handover && handover->config ? base::Result<config::Config>(*handover->config)
                                          : config::load();
  if (!cfg) return base::fail(cfg.error());
  // The program file as installed: after an upgrade of it, the path names
  // the new file (the old one lives on only as this process's image).
  const std::string program = agent::runningProgramPath();

  UpgradeRequest upgrade;
  AgentSignals signals([&] {
    if (!upgrade.begin()) {
      logger.info("upgrade already under way", {{"program", program}});
      return;
    }
    logger.info("upgrade requested", {{"program", program}});
    auto checked = agent::checkSuccessor(program);
    if (!checked) {
      logger.error("upgrade refused", {{"error", checked.error()}});
      upgrade.finish();
      return;
    }
    upgrade.request(std::move(*checked));
  });
  if (!signals.error().empty()) return base::fail(signals.error());
  // Every timer of the agent runs on the process queue: its thread starts now
  // (after the signals are blocked, so that it inherits the mask), and a
  // failure is an error here rather than an abort later.
  if (auto r = base::TimerQueue::startProcess(); !r) return r;
  logger.info(
      "starting agent",
      {{"host_id", cfg->hostID}, {"device", cfg->deviceName}, {"gateway", cfg->gatewayURL}});
  auto agent = std::make_unique<agent::Agent>(std::move(*cfg), logger, agent::Timing{},
                                              std::string(kVersion));
  if (auto r = agent->start(handover ? &*handover : nullptr); !r) return r;
  handover.reset();

  for (;;) {
    std::stop_source round;
    upgrade.arm(round);
    {
      std::stop_callback stopRound(signals.token(), [&round] { round.request_stop(); });
      agent->serve(round.get_token());
    }
    const auto next = upgrade.take();
    if (!next || signals.token().stop_requested()) break;
    auto saved = agent->pauseForHandover();
    if (!saved) {
      logger.error("upgrade failed", {{"error", saved.error()}});
      upgrade.finish();
      continue;
    }
    // Returns only when the exec failed.
    const base::Error err = agent::execSuccessor(*next, {program, "run"}, *saved);
    logger.error("upgrade failed", {{"error", err}});
    agent->resumeAfterHandover();
    upgrade.finish();
  }
  agent->shutdown();
  agent.reset();  // every thread of the agent ends before the signals are given back
  return {};
}

base::Result<> cmdUnregister(Args) {
  if (auto r = config::remove(); !r) return r;
  std::fputs("Config removed. Host still registered in API \u2014 delete via web dashboard.\n",
             stdout);
  return {};
}

}  // namespace quillvex::cli
