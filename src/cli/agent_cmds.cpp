// The registration and agent commands: "register", "run" and "unregister".
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "agent/register.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/timer.h"
#include "cli/commands.h"
#include "config/config.h"

namespace quillvex::cli {

namespace {

// Turns the first SIGINT or SIGTERM into a stop request, for the life of the
// object. Later signals are swallowed, so a second Ctrl+C while the agent is
// stopping does not cut the stop short.
//
// The two signals are blocked in the constructing thread, and so in every
// thread started after it, and taken from a signalfd by a thread of this
// object: no handler runs on an arbitrary thread, and a thread blocked in a
// wait can never sit on a signal. Make it before the agent starts any thread.
// The destructor discards what is still pending and gives back the old mask
// and dispositions. One instance at a time.
class StopSignals {
 public:
  StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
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

  ~StopSignals() {
    if (!reader_.joinable()) return;
    std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    reader_.join();
    closeFds();
    // Pending signals of an ignored signal are discarded, so unblocking
    // cannot deliver a late Ctrl+C with its default action.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldInt {
    }, oldTerm{};
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGTERM, &ignore, &oldTerm);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // Why the signals could not be taken over (empty when they were).
  const std::string& error() const { return error_; }

 private:
  // The signal thread: turns each signal read from the signalfd into a stop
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
        source_.request_stop();
      }
    }
  }

  void closeFds() {
    if (sigfd_ >= 0) close(sigfd_);
    if (wake_ >= 0) close(wake_);
    sigfd_ = wake_ = -1;
  }

  sigset_t oldMask_{};
  int sigfd_ = -1;
  int wake_ = -1;
  std::stop_source source_;
  std::thread reader_;
  std::string error_;
};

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

base::Result<> cmdRun(Args) {
  auto cfg = config::load();
  if (!cfg) return base::fail(cfg.error());
  base::Logger logger(STDERR_FILENO, base::Level::Info);

  StopSignals signals;
  if (!signals.error().empty()) return base::fail(signals.error());
  // Every timer of the agent runs on the process queue: its thread starts now
  // (after the signals are blocked, so that it inherits the mask), and a
  // failure is an error here rather than an abort later.
  if (auto r = base::TimerQueue::startProcess(); !r) return r;
  logger.info(
      "starting agent",
      {{"host_id", cfg->hostID}, {"device", cfg->deviceName}, {"gateway", cfg->gatewayURL}});
  auto agent = std::make_unique<agent::Agent>(std::move(*cfg), logger);
  auto result = agent->run(signals.token());
  agent.reset();  // every thread of the agent ends before the signals are given back
  return result;
}

base::Result<> cmdUnregister(Args) {
  if (auto r = config::remove(); !r) return r;
  std::fputs("Config removed. Host still registered in API \u2014 delete via web dashboard.\n",
             stdout);
  return {};
}

}  // namespace quillvex::cli
