// The registration and agent commands: "register", "run", "unregister" and
// the hidden "handover-formats".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "agent/daemon.h"
#include "agent/handover.h"
#include "agent/register.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/log.h"
#include "cli/commands.h"
#include "cli/dispatch.h"
#include "config/config.h"

namespace quillvex::cli {

namespace {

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
  return agent::runDaemon(std::move(*cfg), logger, std::move(handover), agent::runningProgramPath(),
                          std::string(kVersion));
}

base::Result<> cmdUnregister(Args) {
  if (auto r = config::remove(); !r) return r;
  std::fputs("Config removed. Host still registered in API \u2014 delete via web dashboard.\n",
             stdout);
  return {};
}

}  // namespace quillvex::cli
