#include "localipc/client.h"

#include <cerrno>

namespace quillvex::localipc {

const base::Error ErrAgentNotRunning("agent is not running");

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
  if (!resp->OK) return base::fail(base::Error(resp->Error));
  return resp;
}

base::Result<Resp> roundTrip(Conn& conn, const Cmd& cmd) {
  JsonReader reader(conn);
  return roundTrip(conn, reader, cmd);
}

}  // namespace

base::Result<std::shared_ptr<Conn>> Dial() {
  auto path = SocketPath();
  if (!path) return base::fail(path.error());
  auto conn = dialUnix(*path);
  if (conn) return conn;
  if (isAgentMissing(conn.error())) {
    return base::fail(
        base::Error(ErrAgentNotRunning.text() + " (socket " + *path + ")", ErrAgentNotRunning));
  }
  return base::fail(conn.error());
}

base::Result<std::optional<AgentStatus>> DoStatus(Conn& conn) {
  auto resp = roundTrip(conn, Cmd{.Op = std::string(kOpStatus)});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->Status);
}

base::Result<std::vector<SessionInfo>> DoList(Conn& conn) {
  auto resp = roundTrip(conn, Cmd{.Op = std::string(kOpList)});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->Sessions);
}

base::Result<std::string> DoKill(Conn& conn, const std::string& id) {
  auto resp = roundTrip(conn, Cmd{.Op = std::string(kOpKill), .ID = id});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->ID);
}

base::Result<std::string> DoNew(Conn& conn, JsonReader& reader, const std::string& shell,
                                std::uint16_t cols, std::uint16_t rows) {
  auto resp = roundTrip(conn, reader,
                        Cmd{.Op = std::string(kOpNew), .Shell = shell, .Cols = cols, .Rows = rows});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->ID);
}

base::Result<std::string> DoAttach(Conn& conn, JsonReader& reader, const std::string& id,
                                   std::uint16_t cols, std::uint16_t rows) {
  auto resp = roundTrip(conn, reader,
                        Cmd{.Op = std::string(kOpAttach), .ID = id, .Cols = cols, .Rows = rows});
  if (!resp) return base::fail(resp.error());
  return std::move(resp->ID);
}

}  // namespace quillvex::localipc
