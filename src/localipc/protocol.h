// The records of the local control protocol and their JSON forms.
//
// One connection carries one request (Cmd) and one response (Resp), each a
// compact JSON object followed by "\n"; after a successful "new" or "attach"
// the attach stream of envelopes follows on the same connection (see server.h).
//
// Writing: keys in the order of the fields below; a field marked "omitted when
// empty" is left out when it is the empty text, 0, an empty list or absent.
// Reading follows the rules of every protocol record (proto/json.h): unknown
// keys are ignored, missing keys and null leave the zero value, a key matches
// its field regardless of ASCII letter case (an exact match wins), and a value
// of the wrong JSON kind or a number that does not fit its field fails the
// whole decoding.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "proto/json.h"

namespace quillvex::localipc {

// The operation names of Cmd::Op, compared byte for byte.
inline constexpr std::string_view kOpStatus = "status";
inline constexpr std::string_view kOpList = "list";
inline constexpr std::string_view kOpNew = "new";
inline constexpr std::string_view kOpKill = "kill";
inline constexpr std::string_view kOpAttach = "attach";

// A request: "op" always; "id", "shell", "cols", "rows", "cwd" omitted when
// empty. "cwd" (for "new") is the client's working folder, where the new
// session's shell starts; an agent that does not know the key ignores it.
struct Cmd {
  std::string op;
  std::string id;
  std::string shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string cwd;

  bool operator==(const Cmd&) const = default;
};

// A session as the local protocol describes it; every key always written:
// "id", "shell", "cols", "rows", "created_at", "subscribers".
struct SessionEntry {
  std::string id;
  std::string shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  base::Time createdAt;
  std::int64_t subscribers = 0;

  bool operator==(const SessionEntry&) const = default;
};

// The agent's state as "status" reports it: "status", "gateway_url",
// "host_id", "device_name", "connected_at" always; "last_error" and
// "reconnect_attempt" omitted when empty; "sessions" always.
struct AgentStatus {
  std::string status;
  std::string gatewayURL;
  std::string hostID;
  std::string deviceName;
  base::Time connectedAt;
  std::string lastError;
  std::int64_t reconnectAttempt = 0;
  std::int64_t sessions = 0;
  std::string version;  // the agent program's version text; empty from older agents

  bool operator==(const AgentStatus&) const = default;
};

// A response: "ok" always; "error", "sessions", "id", "status" omitted when
// empty or absent.
struct Resp {
  bool ok = false;
  std::string error;
  std::vector<SessionEntry> sessions;
  std::string id;
  std::optional<AgentStatus> status;

  bool operator==(const Resp&) const = default;
};

// Fills the status record of a "status" answer; called on the server's loop
// thread, so it must return promptly.
using StatusFn = std::function<AgentStatus()>;

// Compact JSON text of each record (no trailing newline).
std::string marshalCmd(const Cmd& cmd);
std::string marshalResp(const Resp& resp);
std::string marshalAgentStatus(const AgentStatus& status);

// Decoding by the rules above; `json` must be one JSON object.
base::Result<Cmd> unmarshalCmd(std::string_view json);
base::Result<Resp> unmarshalResp(std::string_view json);

// Reads the next object from `reader` and decodes it.
base::Result<Cmd> readCmd(JsonReader& reader);
base::Result<Resp> readResp(JsonReader& reader);

// Writes a request or response: its JSON text and "\n" in one write.
base::Result<> writeCmd(Conn& conn, const Cmd& cmd);
base::Result<> writeResp(Conn& conn, const Resp& resp);

// The session id that `query` names among `ids`, as the agent resolves an id
// given to attach or kill: the id equal to it, else the only id that begins
// with it. Errors: "no session matching \"x\"", "ambiguous prefix \"x\" (2
// matches)".
base::Result<std::string> resolveSessionID(const std::vector<std::string>& ids,
                                           const std::string& query);

// The JSON forms of the records, for proto::toJSON and proto::fromJSON.
void writeJSON(proto::JsonWriter& w, const Cmd& v);
void writeJSON(proto::JsonWriter& w, const Resp& v);
void writeJSON(proto::JsonWriter& w, const SessionEntry& v);
void writeJSON(proto::JsonWriter& w, const AgentStatus& v);
void readJSON(proto::ObjectReader& r, Cmd& v);
void readJSON(proto::ObjectReader& r, Resp& v);
void readJSON(proto::ObjectReader& r, SessionEntry& v);
void readJSON(proto::ObjectReader& r, AgentStatus& v);

}  // namespace quillvex::localipc
