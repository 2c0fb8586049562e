#include "localipc/client.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace quillvex::localipc {

const base::Error kAgentNotRunning("agent is not running");
const base::Error kAgentNotAnswering("agent does not answer");

std::chrono::milliseconds callTimeout() {
  if (const char* setting = std::getenv(kCallTimeoutSetting); setting != nullptr) {
    const std::string_view text(setting);
    std::uint32_t ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      return std::chrono::milliseconds(ms);
    }
  }
  return kCallTimeout;
}

namespace {

// kAgentNotAnswering with the socket's path, as dial() and the calls give it.
base::Error notAnswering(const std::string& path) {
  if (path.empty()) return kAgentNotAnswering;
  return base::Error(kAgentNotAnswering.text() + " (socket " + path + ")", kAgentNotAnswering);
}

// True when a connect failure means that no agent is there: no socket file
// (or folder), or a socket file nobody listens on.
bool isAgentMissing(const base::Error& err) {
  int e = err.sysErrno();
  return e == ENOENT || e == ECONNREFUSED;
}

// Writes `cmd` and reads the one response with `reader`, both within the
// call's time; an "ok" false response becomes an error with exactly its text.
// The connection waits without bound again afterwards (the attach stream
// may follow).
base::Result<Resp> roundTrip(Conn& conn, JsonReader& reader, const Cmd& cmd) {
  conn.setDeadline(Conn::Clock::now() + callTimeout());
  auto resp = [&]() -> base::Result<Resp> {
    if (auto w = writeCmd(conn, cmd); !w) return base::fail(w.error());
    return readResp(reader);
  }();
  conn.setDeadline(Conn::Clock::time_point::max());
  if (!resp) {
    const base::Error& err = resp.error();
    if (base::is(err, kReadTimeout) || base::is(err, kWriteTimeout)) {
      return base::fail(notAnswering(conn.path()));
    }
    return base::fail(err);
  }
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
  auto conn = dialUnix(*path, callTimeout());
  if (conn) return conn;
  if (base::is(conn.error(), kConnectTimeout)) return base::fail(notAnswering(*path));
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
