#include "agent/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <memory>
#include <thread>
#include <utility>

#include "agent/agent.h"

namespace quillvex::agent {

namespace {

// The signals the daemon takes. They are blocked across the exec of an
// upgrade, so one that comes while the new image starts waits for it.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR2};

sigset_t signalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

class Daemon {
 public:
  Daemon(Agent& agent, base::Logger& logger, std::string program)
      : agent_(agent),
        logger_(logger),
        program_(std::move(program)),
        signals_(agent.loop(), SIGINT, SIGTERM, SIGHUP),
        upgrades_(agent.loop(), SIGUSR2) {}

  ~Daemon() {
    if (check_.joinable()) check_.join();
  }

  void watch() {
    waitStop();
    waitUpgrade();
    // Taken through the loop from now on: those that came during the exec
    // that started this image are delivered now.
    const sigset_t set = signalSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }

  // The check's thread ends within the check's limit; after the loop has
  // stopped, what it found is dropped.
  void joinCheck() {
    if (check_.joinable()) check_.join();
  }

 private:
  void waitStop() {
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      // No wait is armed again: the signals stay the daemon's, so later ones
      // are swallowed, and the loop runs out of work once the agent is done.
      stopping_ = true;
      upgrades_.cancel();
      agent_.stop();
    });
  }

  void waitUpgrade() {
    upgrades_.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec || stopping_) return;
      beginUpgrade();
      waitUpgrade();
    });
  }

  // One upgrade at a time, from its check to the exec, so that no check's
  // child is still running when the process executes the next image.
  void beginUpgrade() {
    if (upgrading_) {
      logger_.info("upgrade already under way", {{"program", program_}});
      return;
    }
    logger_.info("upgrade requested", {{"program", program_}});
    upgrading_ = true;
    joinCheck();
    // The check's thread takes no signal: they stay the loop's.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
      check_ = std::thread([this] {
        auto checked = std::make_shared<base::Result<ProgramFile>>(checkSuccessor(program_));
        boost::asio::post(agent_.loop(), [this, checked] { finishUpgrade(std::move(*checked)); });
      });
    } catch (const std::system_error& e) {
      logger_.error("upgrade refused", {{"error", std::string("start check thread: ") + e.what()}});
      upgrading_ = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void finishUpgrade(base::Result<ProgramFile> checked) {
    joinCheck();
    if (stopping_) {
      upgrading_ = false;
      return;
    }
    if (!checked) {
      logger_.error("upgrade refused", {{"error", checked.error()}});
      upgrading_ = false;
      return;
    }
    Handover saved = agent_.pauseForHandover();
    const sigset_t set = signalSet();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    // Returns only when the exec failed.
    const base::Error err = execSuccessor(*checked, {program_, "run"}, saved);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    logger_.error("upgrade failed", {{"error", err}});
    agent_.resumeAfterHandover();
    upgrading_ = false;
  }

  Agent& agent_;
  base::Logger& logger_;
  const std::string program_;
  boost::asio::signal_set signals_;
  boost::asio::signal_set upgrades_;
  std::thread check_;
  bool stopping_ = false;
  bool upgrading_ = false;
};

}  // namespace

base::Result<> runDaemon(config::Config cfg, base::Logger& logger, std::optional<Handover> handover,
                         const std::string& program, const std::string& version) {
  logger.info("starting agent",
              {{"host_id", cfg.hostID}, {"device", cfg.deviceName}, {"gateway", cfg.gatewayURL}});
  Agent agent(std::move(cfg), logger, Timing{}, version);
  Daemon daemon(agent, logger, program);
  daemon.watch();
  if (auto r = agent.start(handover ? &*handover : nullptr); !r) return r;
  handover.reset();
  agent.serve();
  agent.runLoop();
  daemon.joinCheck();
  return {};
}

}  // namespace quillvex::agent
