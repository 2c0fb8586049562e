#include "proto/messages.h"

namespace quillvex::proto {
namespace {

// The records that carry nothing but "session_id".
template <typename T>
void writeSessionIDOnly(JsonWriter& w, const T& v) {
  w.beginObject();
  w.field("session_id", v.SessionID);
  w.endObject();
}

void writeUint16(JsonWriter& w, std::string_view key, std::uint16_t v) {
  w.key(key);
  w.uint64(v);
}

}  // namespace

void writeJSON(JsonWriter& w, const SessionSnapshot& v) {
  w.beginObject();
  w.field("id", v.ID);
  w.fieldOmitEmpty("shell", v.Shell);
  writeUint16(w, "cols", v.Cols);
  writeUint16(w, "rows", v.Rows);
  w.fieldTime("created_at", v.CreatedAt);
  w.fieldInt("subscribers", v.Subscribers);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentHello& v) {
  w.beginObject();
  if (!v.Sessions.empty()) {
    w.key("sessions");
    w.beginArray();
    for (const auto& s : v.Sessions) writeJSON(w, s);
    w.endArray();
  }
  w.endObject();
}

void writeJSON(JsonWriter& w, const ClientConnected& v) {
  w.beginObject();
  w.field("session_id", v.SessionID);
  writeUint16(w, "cols", v.Cols);
  writeUint16(w, "rows", v.Rows);
  w.fieldOmitEmpty("shell", v.Shell);
  w.endObject();
}

void writeJSON(JsonWriter& w, const ClientDisconnected& v) {
  writeSessionIDOnly(w, v);
}
void writeJSON(JsonWriter& w, const SessionReady& v) {
  writeSessionIDOnly(w, v);
}
void writeJSON(JsonWriter& w, const SessionResumed& v) {
  writeSessionIDOnly(w, v);
}

void writeJSON(JsonWriter& w, const SessionCreated& v) {
  w.beginObject();
  w.fieldRecord("snapshot", v.Snapshot);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionUpdated& v) {
  w.beginObject();
  w.fieldRecord("snapshot", v.Snapshot);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionData& v) {
  w.beginObject();
  w.field("session_id", v.SessionID);
  w.field("data", v.Data);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionClose& v) {
  w.beginObject();
  w.field("session_id", v.SessionID);
  w.fieldOmitEmpty("reason", v.Reason);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionClosed& v) {
  w.beginObject();
  w.field("session_id", v.SessionID);
  w.fieldIntOmitEmpty("exit_code", v.ExitCode);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionResize& v) {
  w.beginObject();
  w.field("session_id", v.SessionID);
  writeUint16(w, "cols", v.Cols);
  writeUint16(w, "rows", v.Rows);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentRegisterRequest& v) {
  w.beginObject();
  w.field("setup_key", v.SetupKey);
  w.field("device_name", v.DeviceName);
  w.field("os", v.OS);
  w.field("hostname", v.Hostname);
  w.field("arch", v.Arch);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentRegisterResponse& v) {
  w.beginObject();
  w.field("agent_token", v.AgentToken);
  w.field("gateway_url", v.GatewayURL);
  w.field("host_id", v.HostID);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentReconnectResponse& v) {
  w.beginObject();
  w.field("gateway_url", v.GatewayURL);
  w.endObject();
}

void readJSON(ObjectReader& r, SessionSnapshot& v) {
  r.string("id", v.ID);
  r.string("shell", v.Shell);
  r.uint16("cols", v.Cols);
  r.uint16("rows", v.Rows);
  r.time("created_at", v.CreatedAt);
  r.int64("subscribers", v.Subscribers);
}

void readJSON(ObjectReader& r, AgentHello& v) {
  r.list("sessions", v.Sessions);
}

void readJSON(ObjectReader& r, ClientConnected& v) {
  r.string("session_id", v.SessionID);
  r.uint16("cols", v.Cols);
  r.uint16("rows", v.Rows);
  r.string("shell", v.Shell);
}

void readJSON(ObjectReader& r, ClientDisconnected& v) {
  r.string("session_id", v.SessionID);
}
void readJSON(ObjectReader& r, SessionReady& v) {
  r.string("session_id", v.SessionID);
}
void readJSON(ObjectReader& r, SessionResumed& v) {
  r.string("session_id", v.SessionID);
}
void readJSON(ObjectReader& r, SessionCreated& v) {
  r.record("snapshot", v.Snapshot);
}
void readJSON(ObjectReader& r, SessionUpdated& v) {
  r.record("snapshot", v.Snapshot);
}

void readJSON(ObjectReader& r, SessionData& v) {
  r.string("session_id", v.SessionID);
  r.string("data", v.Data);
}

void readJSON(ObjectReader& r, SessionClose& v) {
  r.string("session_id", v.SessionID);
  r.string("reason", v.Reason);
}

void readJSON(ObjectReader& r, SessionClosed& v) {
  r.string("session_id", v.SessionID);
  r.int64("exit_code", v.ExitCode);
}

void readJSON(ObjectReader& r, SessionResize& v) {
  r.string("session_id", v.SessionID);
  r.uint16("cols", v.Cols);
  r.uint16("rows", v.Rows);
}

void readJSON(ObjectReader& r, AgentRegisterRequest& v) {
  r.string("setup_key", v.SetupKey);
  r.string("device_name", v.DeviceName);
  r.string("os", v.OS);
  r.string("hostname", v.Hostname);
  r.string("arch", v.Arch);
}

void readJSON(ObjectReader& r, AgentRegisterResponse& v) {
  r.string("agent_token", v.AgentToken);
  r.string("gateway_url", v.GatewayURL);
  r.string("host_id", v.HostID);
}

void readJSON(ObjectReader& r, AgentReconnectResponse& v) {
  r.string("gateway_url", v.GatewayURL);
}

}  // namespace quillvex::proto
