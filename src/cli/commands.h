// The command handlers the dispatcher calls. Each takes the arguments after
// the command name (an empty list for commands that take none), prints its
// normal output on standard output and returns success or an error, which
// the dispatcher prints as "error: <text>".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace quillvex::base {
class Time;
}  // namespace quillvex::base

namespace quillvex::localipc {
class Conn;
class JsonReader;
struct AgentStatus;
}  // namespace quillvex::localipc

namespace quillvex::cli {

using Args = std::span<const std::string>;

// Bytes of a session id that command output shows (base::shortID). The
// gateway chooses ids, so the cut is made safe for the terminal with
// base::terminalSafe after it.
inline constexpr std::size_t kDisplayIDLength = 12;

// What list and attach say when the agent has no session.
inline constexpr std::string_view kNoSessions =
    "no active sessions \u2014 create one with `quillvex new`";

// "version", "-v", "--version": prints the version text and a line feed.
base::Result<> cmdVersion(Args args);

// "register": registers the host with the API (-setup-key, -api, -name) and
// writes the configuration file; a malformed option ends the process (status 2).
base::Result<> cmdRegister(Args args);

// "run": the agent in the foreground until SIGINT or SIGTERM; SIGUSR2 hands
// it over to the program file as it is now (an upgrade in place).
base::Result<> cmdRun(Args args);

// "handover-formats" (not in the usage): the handover formats this program
// reads, for an agent about to hand over to it.
base::Result<> cmdHandoverFormats(Args args);

// Takes a handover from an earlier image out of the environment; "run"
// carries it on. Call first thing in main.
void takeHandover();

// "unregister": removes the configuration file (the API is not told).
base::Result<> cmdUnregister(Args args);

// "list", "ls": prints the running agent's sessions as an aligned table, or
// a message when there are none. Takes no arguments.
base::Result<> cmdList(Args args);

// "kill": kills the session whose id or unique prefix is the first argument
// and prints "killed session <id>".
base::Result<> cmdKill(Args args);

// "attach", "a": joins the terminal to the session named by the first
// argument (an id or unique prefix), or to the only session when none is
// given; prints the closing line when the attach ends.
base::Result<> cmdAttach(Args args);

// "new", "n": creates a session (-shell, -cols, -rows) and joins the terminal
// to it at once.
base::Result<> cmdNew(Args args);

// The error of localipc::Dial, with the hint to start the agent when none is
// running ("... — start it with `quillvex run`"); any other error unchanged.
base::Error friendlyDialError(const base::Error& err);

// The error of a request the agent did not answer (localipc::kAgentNotAnswering)
// followed by " — " and `note`, which warns that the request may still take
// effect: it has been written, and a stopped agent carries it out when it
// resumes. Any other error unchanged.
base::Error withLateEffectNote(const base::Error& err, std::string_view note);

// Runs the attach loop on a connection whose attach request the agent has
// accepted (`reader` read that answer; `id` is the full session id) and
// prints the closing line for how it ended. Fails only when the loop could
// not start (standard input is no terminal, raw mode refused); an attach
// that ends for any reason is a success. `heldSize`: see
// attach::runAttachLoop.
base::Result<> runAttached(localipc::Conn& conn, localipc::JsonReader& reader,
                           const std::string& id,
                           std::pair<std::uint16_t, std::uint16_t> heldSize = {0, 0});

// Service lifecycle: each drives the agent's systemd user unit through
// `systemctl --user` and prints one line on success ("quillvex started",
// "quillvex stopped", "quillvex restarted", "autostart enabled", "autostart
// disabled", "service uninstalled"). They take no arguments.
base::Result<> cmdServiceStart(Args args);
base::Result<> cmdServiceStop(Args args);
base::Result<> cmdServiceRestart(Args args);
base::Result<> cmdServiceEnable(Args args);
base::Result<> cmdServiceDisable(Args args);
base::Result<> cmdUninstallService(Args args);
// "install-service": writes the unit file, reloads systemd and enables
// autostart; a failed enable is only a warning on standard error.
// After their own output, "enable" and "install-service" add a note on
// standard error when the program the unit runs is not in place, and when
// the user does not linger (service/readiness.h).
base::Result<> cmdInstallService(Args args);

// "status": the configuration, the service's state and autostart, and, while
// the service is active, the agent's gateway connection. Fails only when the
// configuration cannot be loaded; every other problem is shown in the block.
base::Result<> cmdStatus(Args args);
// Prints the connection lines for the agent's status record.
void printAgentStatus(const localipc::AgentStatus& status);
// The lines printAgentStatus prints, with the elapsed time measured to `now`.
std::string agentStatusLines(const localipc::AgentStatus& status, const base::Time& now);
// The "Token:" value: the token's first ten and last four bytes around "...",
// or "***" for a token shorter than 15 bytes, which that would all but reveal.
std::string tokenHint(std::string_view token);

}  // namespace quillvex::cli
