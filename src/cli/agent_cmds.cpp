// The registration and agent commands: "register", "run" and "unregister".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <stop_token>
#include <thread>

#include "agent/agent.h"
#include "agent/register.h"
#include "base/flags.h"
#include "base/log.h"
#include "cli/commands.h"
#include "config/config.h"

namespace quillvex::cli {

namespace {

// The write end of the signal pipe, for the handler (async-signal-safe use only).
int gSignalPipe = -1;

extern "C" void onStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!write(gSignalPipe, &b, 1);
  errno = saved;
}

// Turns the first SIGINT or SIGTERM into a stop request, for the life of the
// object. Later signals are swallowed, so a second Ctrl+C while the agent is
// stopping does not cut the stop short. The handlers write a byte into a
// pipe (self-pipe); a thread of this object reads it. The old dispositions
// come back when the object goes away. One instance at a time.
class StopSignals {
 public:
  StopSignals() {
    if (pipe2(fds_, O_CLOEXEC) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    gSignalPipe = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    reader_ = std::thread([this] {
      unsigned char b = 0;
      for (;;) {
        ssize_t n = read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // 0: the destructor's wake-up
        source_.request_stop();
      }
    });
  }

  ~StopSignals() {
    if (fds_[0] < 0) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    unsigned char zero = 0;
    (void)!write(fds_[1], &zero, 1);
    reader_.join();
    gSignalPipe = -1;
    close(fds_[0]);
    close(fds_[1]);
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::stop_source source_;
  std::thread reader_;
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
  if (!key) return std::unexpected(key.error());
  if (name.empty()) name = agent::hostName();
  if (name.empty()) name = "unknown";

  auto cfg = agent::Register(api, *key, name);
  if (!cfg) return std::unexpected(cfg.error());
  auto path = config::Path();
  std::printf("Registered successfully!\n");
  std::printf("  Host ID:  %s\n", cfg->HostID.c_str());
  std::printf("  Gateway:  %s\n", cfg->GatewayURL.c_str());
  std::printf("  Config:   %s\n", path ? path->c_str() : "");
  return {};
}

base::Result<> cmdRun(Args) {
  auto cfg = config::Load();
  if (!cfg) return std::unexpected(cfg.error());
  base::Logger logger(STDERR_FILENO, base::Level::Info);

  StopSignals signals;
  logger.info(
      "starting agent",
      {{"host_id", cfg->HostID}, {"device", cfg->DeviceName}, {"gateway", cfg->GatewayURL}});
  auto agent = agent::Agent::New(std::move(*cfg), logger);
  auto result = agent->Run(signals.token());
  agent.reset();  // every thread of the agent ends before the signals are given back
  return result;
}

base::Result<> cmdUnregister(Args) {
  if (auto r = config::Remove(); !r) return r;
  std::fputs("Config removed. Host still registered in API \u2014 delete via web dashboard.\n",
             stdout);
  return {};
}

}  // namespace quillvex::cli
