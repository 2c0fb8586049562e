// The payload records of the gateway link, the local attach stream and the
// HTTP API, with their JSON forms, and the message types of the link.
//
// Keys are written in the order of the fields below. "Omitted when empty"
// means the key is left out for "", 0 or an empty list; every other key is
// always written ("cols":0, "shell":"" where not omitted). Decoding follows
// the rules of proto/json.h (case-insensitive keys, null keeps the field,
// wrong kinds and numbers that do not fit fail the whole record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "proto/json.h"

namespace quillvex::proto {

// Message types of the gateway link and the local attach stream.
inline constexpr std::string_view kTypeAgentHello = "agent.hello";
inline constexpr std::string_view kTypePing = "ping";
inline constexpr std::string_view kTypePong = "pong";
inline constexpr std::string_view kTypeClientConnected = "client.connected";
inline constexpr std::string_view kTypeClientDisconnected = "client.disconnected";
inline constexpr std::string_view kTypeSessionReady = "session.ready";
inline constexpr std::string_view kTypeSessionResumed = "session.resumed";
inline constexpr std::string_view kTypeSessionCreated = "session.created";
inline constexpr std::string_view kTypeSessionUpdated = "session.updated";
inline constexpr std::string_view kTypeSessionClosed = "session.closed";
inline constexpr std::string_view kTypeSessionData = "session.data";
inline constexpr std::string_view kTypeSessionResize = "session.resize";
inline constexpr std::string_view kTypeSessionClose = "session.close";
// Local attach stream only: the client leaves the session running.
inline constexpr std::string_view kTypeSessionDetach = "session.detach";

// A session as the gateway sees it: "id"; "shell" omitted when empty;
// "cols", "rows", "created_at", "subscribers" always.
struct SessionSnapshot {
  std::string id;
  std::string shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  base::Time createdAt;
  std::int64_t subscribers = 0;
  bool operator==(const SessionSnapshot&) const = default;
};

// "sessions" omitted when empty: every existing session, oldest first.
struct AgentHello {
  std::vector<SessionSnapshot> sessions;
  bool operator==(const AgentHello&) const = default;
};

// "session_id", "cols", "rows"; "shell" omitted when empty.
struct ClientConnected {
  std::string sessionID;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string shell;
  bool operator==(const ClientConnected&) const = default;
};

// "session_id".
struct ClientDisconnected {
  std::string sessionID;
  bool operator==(const ClientDisconnected&) const = default;
};

// "session_id".
struct SessionReady {
  std::string sessionID;
  bool operator==(const SessionReady&) const = default;
};

// "session_id".
struct SessionResumed {
  std::string sessionID;
  bool operator==(const SessionResumed&) const = default;
};

// "snapshot".
struct SessionCreated {
  SessionSnapshot snapshot;
  bool operator==(const SessionCreated&) const = default;
};

// "snapshot".
struct SessionUpdated {
  SessionSnapshot snapshot;
  bool operator==(const SessionUpdated&) const = default;
};

// "session_id", "data": the Base64 text of the bytes (standard alphabet,
// '=' padding, no line breaks). The text is kept as received; whoever uses
// the bytes decodes it.
struct SessionData {
  std::string sessionID;
  std::string data;
  bool operator==(const SessionData&) const = default;
};

// "session_id"; "reason" omitted when empty.
struct SessionClose {
  std::string sessionID;
  std::string reason;
  bool operator==(const SessionClose&) const = default;
};

// "session_id"; "exit_code" omitted when 0.
struct SessionClosed {
  std::string sessionID;
  std::int64_t exitCode = 0;
  bool operator==(const SessionClosed&) const = default;
};

// "session_id", "cols", "rows".
struct SessionResize {
  std::string sessionID;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const SessionResize&) const = default;
};

// Body of the registration call: "setup_key", "device_name", "os",
// "hostname", "arch".
struct AgentRegisterRequest {
  std::string setupKey;
  std::string deviceName;
  std::string os;
  std::string hostname;
  std::string arch;
  bool operator==(const AgentRegisterRequest&) const = default;
};

// Answer of the registration call: "agent_token", "gateway_url", "host_id".
struct AgentRegisterResponse {
  std::string agentToken;
  std::string gatewayURL;
  std::string hostID;
  bool operator==(const AgentRegisterResponse&) const = default;
};

// Answer of the reconnect call: "gateway_url".
struct AgentReconnectResponse {
  std::string gatewayURL;
  bool operator==(const AgentReconnectResponse&) const = default;
};

void writeJSON(JsonWriter& w, const SessionSnapshot& v);
void writeJSON(JsonWriter& w, const AgentHello& v);
void writeJSON(JsonWriter& w, const ClientConnected& v);
void writeJSON(JsonWriter& w, const ClientDisconnected& v);
void writeJSON(JsonWriter& w, const SessionReady& v);
void writeJSON(JsonWriter& w, const SessionResumed& v);
void writeJSON(JsonWriter& w, const SessionCreated& v);
void writeJSON(JsonWriter& w, const SessionUpdated& v);
void writeJSON(JsonWriter& w, const SessionData& v);
void writeJSON(JsonWriter& w, const SessionClose& v);
void writeJSON(JsonWriter& w, const SessionClosed& v);
void writeJSON(JsonWriter& w, const SessionResize& v);
void writeJSON(JsonWriter& w, const AgentRegisterRequest& v);
void writeJSON(JsonWriter& w, const AgentRegisterResponse& v);
void writeJSON(JsonWriter& w, const AgentReconnectResponse& v);

void readJSON(ObjectReader& r, SessionSnapshot& v);
void readJSON(ObjectReader& r, AgentHello& v);
void readJSON(ObjectReader& r, ClientConnected& v);
void readJSON(ObjectReader& r, ClientDisconnected& v);
void readJSON(ObjectReader& r, SessionReady& v);
void readJSON(ObjectReader& r, SessionResumed& v);
void readJSON(ObjectReader& r, SessionCreated& v);
void readJSON(ObjectReader& r, SessionUpdated& v);
void readJSON(ObjectReader& r, SessionData& v);
void readJSON(ObjectReader& r, SessionClose& v);
void readJSON(ObjectReader& r, SessionClosed& v);
void readJSON(ObjectReader& r, SessionResize& v);
void readJSON(ObjectReader& r, AgentRegisterRequest& v);
void readJSON(ObjectReader& r, AgentRegisterResponse& v);
void readJSON(ObjectReader& r, AgentReconnectResponse& v);

}  // namespace quillvex::proto
