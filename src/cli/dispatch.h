// The program's entry: picks a command from the first argument, runs its
// handler and owns the usage text and the version.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/commands.h"

namespace quillvex::cli {

// The version text, set at build time (QUILLVEX_VERSION).
extern const std::string_view kVersion;

// How a command answers a help request (see isHelpRequest).
enum class Help {
  None,    // it does not: its arguments go to the handler as they are
  Usage,   // the dispatcher prints the row's usage on standard output and
           // succeeds; the handler is not called
  Parser,  // the handler's option parser answers: the handler is called with
           // the one argument "--help" (its usage on standard error, status 0)
};

// One row of the command table. A name matches the first argument only when
// equal to the whole argument, letter case included; aliases are rows of
// their own.
struct Command {
  std::string_view name;
  base::Result<> (*handler)(Args args);
  bool receivesArgs;  // false: the handler gets an empty list
  Help help = Help::None;
  std::string_view usage = {};  // for Help::Usage, ended by a line feed
};

// True when `args` (the arguments after the command name) ask for help: one
// of them, before any lone "--", is -h, -help, --h or --help (the help
// options the option parser knows).
bool isHelpRequest(Args args);

// The command table, in the order names are tried.
std::span<const Command> commands();

// Runs the process arguments (args[0] is the program path). With no command
// or an unknown one, writes the usage text to standard error and fails with
// "command required" or "unknown command: <arg>". A help request after a
// command is answered as its row says, and the command does not run;
// otherwise returns the handler's result unchanged.
base::Result<> run(std::span<const std::string> args);

// run() over another table (tests drive the dispatch rules with it).
base::Result<> runWith(std::span<const Command> table, std::span<const std::string> args);

// Writes the usage text to standard error.
void printUsage();

}  // namespace quillvex::cli
