#include "localipc/client.h"

#include <cerrno>

namespace quillvex::localipc {

const base::Error kAgentNotRunning("agent is not running");

namespace {

// True when a connect failure means that no agent is there: no socket file
// (or folder), or a socket file nobody listens on.
bool isAgentMissing(const base::Error& err) {
  int e = err.sysErrno();
  return e == ENOENT || e == ECONNREFUSED;
}

// Writes `cmd` and reads the one response with `reader`; an "ok" false
// response becomes an error with exactly its text.
base::Result<Resp> roundTrip(Conn& conn, JsonReader& reader, const Cmd& cmd) {
  if (auto w = writeCmd(conn, cmd); !w) return base::fail(w.error());
  auto resp = readResp(reader);
  if (!resp) return base::fail(resp.error());
  if (!resp->ok) return base::fail(base::Error(resp->error));
  return resp;
}

base::Result<Resp> roundTrip(Conn& conn, const Cmd& cmd) {
  JsonReader reader(conn);
  return roundTrip(conn, reader, cmd);
}

}  // namespace

base::Result<std::shared_ptr<Conn>> dial() {
  auto path = socketPath();
  if (!path) return base::fail(path.error());
  auto conn = dialUnix(*path);
  if (conn) return conn;
  if (isAgentMissing(conn.error())) {
    return base::fail(
        base::Error(kAgentNotRunning.text() + " (socket " + *path + ")", kAgentNotRunning));
  }
  return base::fail(conn.error());
}

base::Result<std::optional<AgentStatus>> doStatus(Conn& conn) {
  auto resp = roundTrip(conn, Cmd{.op = std::string(kOpStatus)});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->status);
}

base::Result<std::vector<SessionEntry>> doList(Conn& conn) {
  auto resp = roundTrip(conn, Cmd{.op = std::string(kOpList)});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->sessions);
}

base::Result<std::string> doKill(Conn& conn, const std::string& id) {
  auto resp = roundTrip(conn, Cmd{.op = std::string(kOpKill), .id = id});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->id);
}

base::Result<std::string> doNew(Conn& conn, JsonReader& reader, const std::string& shell,
                                std::uint16_t cols, std::uint16_t rows, const std::string& cwd) {
  auto resp = roundTrip(
      conn, reader,
      Cmd{.op = std::string(kOpNew), .shell = shell, .cols = cols, .rows = rows, .cwd = cwd});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->id);
}

base::Result<std::string> doAttach(Conn& conn, JsonReader& reader, const std::string& id,
                                   std::uint16_t cols, std::uint16_t rows) {
  auto resp = roundTrip(conn, reader,
                        Cmd{.op = std::string(kOpAttach), .id = id, .cols = cols, .rows = rows});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->id);
}

}  // namespace quillvex::localipc
