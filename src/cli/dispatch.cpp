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
    "  install-service   Install the service file (systemd)\n"
    "  uninstall-service Remove the service file\n"
    "\n"
    "Local session management (requires the service to be running):\n"
    "  list              List active PTY sessions\n"
    "  attach [id]       Attach to a session; if there is only one, id may be omitted\n"
    "  new               Create a new session and attach to it\n"
    "  kill <id>         Kill a session\n"
    "\n"
    "Detach from an attached session with Ctrl+B d (sends SIGINT with Ctrl+C as usual).\n";

// What each command prints for -h or --help. Commands with options (register,
// new) print their option parser's usage instead.
constexpr std::string_view kRunUsage =
    "Usage: quillvex run\n"
    "\n"
    "Run the agent in the foreground until SIGINT or SIGTERM (used by the service).\n";
constexpr std::string_view kUnregisterUsage =
    "Usage: quillvex unregister\n"
    "\n"
    "Remove the local configuration. The host stays registered in the API.\n";
constexpr std::string_view kStatusUsage =
    "Usage: quillvex status\n"
    "\n"
    "Show the configuration, the service state and the gateway connection.\n";
constexpr std::string_view kListUsage =
    "Usage: quillvex list\n"
    "\n"
    "List the running agent's sessions. Alias: ls.\n";
constexpr std::string_view kAttachUsage =
    "Usage: quillvex attach [id]\n"
    "\n"
    "Attach the terminal to a session, named by its id or a unique prefix of it;\n"
    "if there is only one session, id may be omitted. Detach with Ctrl+B d.\n"
    "Alias: a.\n";
constexpr std::string_view kKillUsage =
    "Usage: quillvex kill <id>\n"
    "\n"
    "Kill a session, named by its id or a unique prefix of it.\n";
constexpr std::string_view kStartUsage =
    "Usage: quillvex start\n"
    "\n"
    "Start the quillvex service.\n";
constexpr std::string_view kStopUsage =
    "Usage: quillvex stop\n"
    "\n"
    "Stop the quillvex service.\n";
constexpr std::string_view kRestartUsage =
    "Usage: quillvex restart\n"
    "\n"
    "Restart the quillvex service.\n";
constexpr std::string_view kEnableUsage =
    "Usage: quillvex enable\n"
    "\n"
    "Enable autostart of the quillvex service at boot/login.\n";
constexpr std::string_view kDisableUsage =
    "Usage: quillvex disable\n"
    "\n"
    "Disable autostart of the quillvex service.\n";
constexpr std::string_view kInstallServiceUsage =
    "Usage: quillvex install-service\n"
    "\n"
    "Install the service file and enable autostart; does not start the service.\n";
constexpr std::string_view kUninstallServiceUsage =
    "Usage: quillvex uninstall-service\n"
    "\n"
    "Stop and disable the service and remove the service file.\n";

// Constant-initialised: building the table costs nothing at start-up.
constexpr std::array kCommands = {
    Command{"version", cmdVersion, false},
    Command{"-v", cmdVersion, false},
    Command{"--version", cmdVersion, false},
    Command{"register", cmdRegister, true, Help::Parser},
    Command{"run", cmdRun, true, Help::Usage, kRunUsage},
    Command{"unregister", cmdUnregister, false, Help::Usage, kUnregisterUsage},
    Command{"list", cmdList, false, Help::Usage, kListUsage},
    Command{"ls", cmdList, false, Help::Usage, kListUsage},
    Command{"attach", cmdAttach, true, Help::Usage, kAttachUsage},
    Command{"a", cmdAttach, true, Help::Usage, kAttachUsage},
    Command{"new", cmdNew, true, Help::Parser},
    Command{"n", cmdNew, true, Help::Parser},
    Command{"kill", cmdKill, true, Help::Usage, kKillUsage},
    Command{"status", cmdStatus, false, Help::Usage, kStatusUsage},
    Command{"start", cmdServiceStart, false, Help::Usage, kStartUsage},
    Command{"stop", cmdServiceStop, false, Help::Usage, kStopUsage},
    Command{"restart", cmdServiceRestart, false, Help::Usage, kRestartUsage},
    Command{"enable", cmdServiceEnable, false, Help::Usage, kEnableUsage},
    Command{"disable", cmdServiceDisable, false, Help::Usage, kDisableUsage},
    Command{"install-service", cmdInstallService, false, Help::Usage, kInstallServiceUsage},
    Command{"uninstall-service", cmdUninstallService, false, Help::Usage, kUninstallServiceUsage},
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

bool isHelpRequest(Args args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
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
    // A help request never runs the command, whatever else the line says.
    if (c.help != Help::None && isHelpRequest(args.subspan(2))) {
      if (c.help == Help::Usage) {
        (void)base::writeAll(STDOUT_FILENO, c.usage);
        return {};
      }
      static const std::array<std::string, 1> kHelp = {"--help"};
      return c.handler(kHelp);
    }
    return c.handler(c.receivesArgs ? args.subspan(2) : Args{});
  }
  printUsage();
  return base::fail("unknown command: " + name);
}

}  // namespace quillvex::cli
