// The commands that join the local terminal to a session: attach and new,
// and runAttached, which runs the attach loop and prints the closing line.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "attach/attach_loop.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/quote.h"
#include "base/short_id.h"
#include "cli/commands.h"
#include "localipc/client.h"
#include "session/session.h"

namespace quillvex::cli {

namespace {

// Writes all of `text` to standard error; errors are ignored (there is
// nowhere left to report them).
void writeStderr(std::string_view text) {
  (void)base::writeAll(STDERR_FILENO, text);
}

// Terminal sizes are 16-bit numbers. After the option parser has accepted the
// arguments, refuses the first value of -cols or -rows above 65535 the way the
// parser refuses a value it cannot hold (message, usage, status 2), rather than
// letting it wrap around. Every option of `new` takes a value, so a word
// without "=" after an option name is that option's value.
void exitOnOversizedSize(const base::FlagSet& flags, std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--" || a.size() < 2 || a[0] != '-') return;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view value;
    if (const std::size_t eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (a != "cols" && a != "rows") continue;
    std::uint64_t n = 0;
    std::string reason;
    if (!base::parseUint(value, &n, &reason) || n <= std::numeric_limits<std::uint16_t>::max()) {
      continue;
    }
    writeStderr("invalid value " + base::quote(value) + " for flag -" + std::string(a) +
                ": value out of range\n" + flags.usage());
    std::exit(2);
  }
}

// The folder this command runs in, for the new session's shell: $PWD when
// it is absolute and names the working folder (so a path through a symbolic
// link stays as the user sees it), else the resolved working folder; empty
// when neither can be had (the agent then uses its own).
std::string workingFolder() {
  struct stat here {};
  if (::stat(".", &here) != 0) return {};
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st {};
    if (::stat(pwd, &st) == 0 && st.st_dev == here.st_dev && st.st_ino == here.st_ino) return pwd;
  }
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

// The id of the session this command runs inside (its shell's
// QUILLVEX_SESSION), or empty outside of any.
std::string enclosingSession() {
  const char* id = std::getenv(std::string(session::kSessionIDVariable).c_str());
  return id != nullptr ? std::string(id) : std::string();
}

std::string displayID(const std::string& id) {
  return base::terminalSafe(base::shortID(id, kDisplayIDLength));
}

// Attaching a session's terminal to itself would feed it its own output.
base::Error attachToSelfError(const std::string& id) {
  return base::Error("cannot attach to session " + displayID(id) + " from inside it");
}

}  // namespace

base::Result<> runAttached(localipc::Conn& conn, localipc::JsonReader& reader,
                           const std::string& id,
                           std::pair<std::uint16_t, std::uint16_t> heldSize) {
  auto reason = attach::runAttachLoop(conn, reader, id, {}, heldSize);
  if (!reason) return base::fail(reason.error());
  const std::string shortID = base::terminalSafe(base::shortID(id, kDisplayIDLength));
  switch (*reason) {
    case attach::ExitDetached:
      writeStderr("\r\n[quillvex] detached from " + shortID + "\r\n");
      break;
    case attach::ExitSessionEnded:
      writeStderr("\r\n[quillvex] session " + shortID + " ended\r\n");
      break;
    case attach::ExitError:
      writeStderr("\r\n[quillvex] attach error\r\n");
      break;
  }
  return {};
}

base::Result<> cmdAttach(std::span<const std::string> args) {
  std::string id = args.empty() ? std::string() : args.front();
  // Run in a session's shell, the command never attaches to that session.
  const std::string self = enclosingSession();

  // The list goes first, on a connection of its own, even with an id given.
  auto listConn = localipc::dial();
  if (!listConn) return base::fail(friendlyDialError(listConn.error()));
  auto sessions = localipc::doList(**listConn);
  (*listConn)->close();
  listConn->reset();
  if (!sessions) return base::fail(sessions.error());

  if (id.empty()) {
    if (sessions->empty()) return base::fail(std::string(kNoSessions));
    std::vector<const localipc::SessionEntry*> others;
    for (const auto& s : *sessions) {
      if (self.empty() || s.id != self) others.push_back(&s);
    }
    if (others.empty()) {
      return base::fail("no other session to attach to (this shell runs in session " +
                        displayID(self) + ")");
    }
    if (others.size() > 1) {
      std::string text = "multiple sessions \u2014 specify one:\n";
      for (const auto* s : others) {
        text += "  " + displayID(s->id) + "  (" + base::terminalSafe(s->shell) + ", " +
                std::to_string(s->cols) + "x" + std::to_string(s->rows) + ", " +
                std::to_string(s->subscribers) + " client(s))\n";
      }
      writeStderr(text);
      return base::fail("session id required");
    }
    id = others.front()->id;
  } else if (!self.empty()) {
    std::vector<std::string> ids;
    for (const auto& s : *sessions) ids.push_back(s.id);
    if (auto named = localipc::resolveSessionID(ids, id); named && *named == self) {
      return base::fail(attachToSelfError(self));
    }
  }

  auto conn = localipc::dial();
  if (!conn) return base::fail(friendlyDialError(conn.error()));
  const auto [cols, rows] = attach::localTerminalSize();
  localipc::JsonReader reader(**conn);
  auto full = localipc::doAttach(**conn, reader, id, cols, rows);
  if (!full) {
    (*conn)->close();
    return base::fail(full.error());
  }
  // The agent resolved the name against sessions that changed since the list.
  if (!self.empty() && *full == self) {
    (*conn)->close();
    return base::fail(attachToSelfError(self));
  }
  // A session that other viewers watch has the size they hold it to, which
  // this attach may not change (and so hear nothing of).
  std::pair<std::uint16_t, std::uint16_t> heldSize{0, 0};
  for (const auto& s : *sessions) {
    if (s.id == *full && s.subscribers > 0) heldSize = {s.cols, s.rows};
  }
  auto result = runAttached(**conn, reader, *full, heldSize);
  (*conn)->close();
  return result;
}

base::Result<> cmdNew(std::span<const std::string> args) {
  std::string shell;
  std::uint64_t colsFlag = 0, rowsFlag = 0;
  base::FlagSet flags("new");
  flags.stringFlag("shell", &shell, "Shell to spawn (default: $SHELL or /bin/bash)");
  flags.uintFlag("cols", &colsFlag, "Initial PTY columns (default: from local terminal)");
  flags.uintFlag("rows", &rowsFlag, "Initial PTY rows (default: from local terminal)");
  flags.parseOrExit(args);
  exitOnOversizedSize(flags, args);

  const auto [localCols, localRows] = attach::localTerminalSize();
  const std::uint16_t cols = colsFlag != 0 ? static_cast<std::uint16_t>(colsFlag) : localCols;
  const std::uint16_t rows = rowsFlag != 0 ? static_cast<std::uint16_t>(rowsFlag) : localRows;

  auto conn = localipc::dial();
  if (!conn) return base::fail(friendlyDialError(conn.error()));
  localipc::JsonReader reader(**conn);
  auto id = localipc::doNew(**conn, reader, shell, cols, rows, workingFolder());
  if (!id) {
    (*conn)->close();
    return base::fail(
        withLateEffectNote(id.error(), "the session may still be created if the agent resumes"));
  }
  writeStderr("[quillvex] attached to new session " +
              base::terminalSafe(base::shortID(*id, kDisplayIDLength)) + " (detach: Ctrl+B d)\r\n");
  auto result = runAttached(**conn, reader, *id);
  (*conn)->close();
  return result;
}

}  // namespace quillvex::cli
