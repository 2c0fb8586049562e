// The command dispatcher.
#include "cli/dispatch.h"

#include <unistd.h>

#include <array>
#include <string>

#include "base/io.h"

namespace quillvex::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: quillvex <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  version           Show agent version\n"
    "  register          Register this host with the API\n"
    "  run               Run the agent in foreground (used by the service)\n"
    "  status            Show service state and gateway connection\n"
    "  unregister        Remove local configuration\n"
    "\n"
    "Service lifecycle:\n"
    "  start             Start the quillvex service\n"
    "  stop              Stop the quillvex service\n"
    "  restart           Restart the quillvex service\n"
    "  enable            Enable autostart at boot/login\n"
    "  disable           Disable autostart\n"
    "  install-service   Install the service file (systemd/launchd)\n"
    "  uninstall-service Remove the service file\n"
    "\n"
    "Local session management (requires the service to be running):\n"
    "  list              List active PTY sessions\n"
    "  attach [id]       Attach to a session; if there is only one, id may be omitted\n"
    "  new               Create a new session and attach to it\n"
    "  kill <id>         Kill a session\n"
    "\n"
    "Detach from an attached session with Ctrl+B d (sends SIGINT with Ctrl+C as usual).\n";

// Constant-initialised: building the table costs nothing at start-up.
constexpr std::array kCommands = {
    Command{"version", cmdVersion, false},
    Command{"-v", cmdVersion, false},
    Command{"--version", cmdVersion, false},
    Command{"register", cmdRegister, true},
    Command{"run", cmdRun, true},
    Command{"unregister", cmdUnregister, false},
    Command{"list", cmdList, false},
    Command{"ls", cmdList, false},
    Command{"attach", cmdAttach, true},
    Command{"a", cmdAttach, true},
    Command{"new", cmdNew, true},
    Command{"n", cmdNew, true},
    Command{"kill", cmdKill, true},
    Command{"status", cmdStatus, false},
    Command{"start", cmdServiceStart, false},
    Command{"stop", cmdServiceStop, false},
    Command{"restart", cmdServiceRestart, false},
    Command{"enable", cmdServiceEnable, false},
    Command{"disable", cmdServiceDisable, false},
    Command{"install-service", cmdInstallService, false},
    Command{"uninstall-service", cmdUninstallService, false},
    // Hidden: asked by a running agent of another build before it hands over.
    Command{"handover-formats", cmdHandoverFormats, false},
};

}  // namespace

base::Result<> cmdVersion(Args) {
  (void)base::writeAll(STDOUT_FILENO, std::string(kVersion) + "\n");
  return {};
}

std::span<const Command> commands() {
  return kCommands;
}

void printUsage() {
  (void)base::writeAll(STDERR_FILENO, kUsage);
}

base::Result<> run(std::span<const std::string> args) {
  return runWith(kCommands, args);
}

base::Result<> runWith(std::span<const Command> table, std::span<const std::string> args) {
  if (args.size() < 2) {
    printUsage();
    return base::fail("command required");
  }
  const std::string& name = args[1];
  for (const Command& c : table) {
    if (c.name != name) continue;
    return c.handler(c.receivesArgs ? args.subspan(2) : Args{});
  }
  printUsage();
  return base::fail("unknown command: " + name);
}

}  // namespace quillvex::cli
