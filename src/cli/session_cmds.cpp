// The local session commands: list and kill, and the hint for an agent that
// is not running.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/quote.h"
#include "base/short_id.h"
#include "base/table.h"
#include "base/time.h"
#include "cli/commands.h"
#include "localipc/client.h"

namespace quillvex::cli {

namespace {

// Writes all of `text` to standard output.
base::Result<> writeStdout(std::string_view text) {
  if (auto r = base::writeAll(STDOUT_FILENO, text); !r) {
    return base::fail(base::Error::sys("write stdout", r.error().sysErrno()));
  }
  return {};
}

}  // namespace

base::Error withLateEffectNote(const base::Error& err, std::string_view note) {
  if (!base::is(err, localipc::kAgentNotAnswering)) return err;
  return base::Error(err.text() + " \u2014 " + std::string(note), err);
}

base::Error friendlyDialError(const base::Error& err) {
  if (!base::is(err, localipc::kAgentNotRunning)) return err;
  std::string text = err.text();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return base::Error(text + " \u2014 start it with `quillvex run`", err);
}

base::Result<> cmdList(Args) {
  auto conn = localipc::dial();
  if (!conn) return base::fail(friendlyDialError(conn.error()));
  auto sessions = localipc::doList(**conn);
  (*conn)->close();
  if (!sessions) return base::fail(sessions.error());
  if (sessions->empty()) return writeStdout(std::string(kNoSessions) + "\n");

  const base::Time now = base::Time::now();
  base::TableWriter table;
  table.write("ID\tSHELL\tSIZE\tCLIENTS\tAGE\n");
  for (const auto& s : *sessions) {
    std::string row = base::terminalSafe(base::shortID(s.id, kDisplayIDLength));
    row += '\t';
    row += base::terminalSafe(s.shell);
    row += '\t';
    row += std::to_string(s.cols) + "x" + std::to_string(s.rows);
    row += '\t';
    row += std::to_string(s.subscribers);
    row += '\t';
    row += base::formatElapsed(now.since(s.createdAt));
    row += '\n';
    table.write(row);
  }
  return writeStdout(table.str());
}

base::Result<> cmdKill(Args args) {
  if (args.empty()) return base::fail("usage: quillvex kill <session-id>");
  auto conn = localipc::dial();
  if (!conn) return base::fail(friendlyDialError(conn.error()));
  auto killed = localipc::doKill(**conn, args.front());
  (*conn)->close();
  if (!killed)
    return base::fail(withLateEffectNote(killed.error(),
                                         "the kill may still take effect if the agent "
                                         "resumes"));
  return writeStdout("killed session " +
                     base::terminalSafe(base::shortID(*killed, kDisplayIDLength)) + "\n");
}

}  // namespace quillvex::cli
