#include "proto/messages.h"

namespace quillvex::proto {
namespace {

// The records that carry nothing but "session_id".
template <typename T>
void writeSessionIDOnly(JsonWriter& w, const T& v) {
  w.beginObject();
  w.field("session_id", v.sessionID);
  w.endObject();
}

void writeUint16(JsonWriter& w, std::string_view key, std::uint16_t v) {
  w.key(key);
  w.uint64(v);
}

}  // namespace

void writeJSON(JsonWriter& w, const SessionSnapshot& v) {
  w.beginObject();
  w.field("id", v.id);
  w.fieldOmitEmpty("shell", v.shell);
  writeUint16(w, "cols", v.cols);
  writeUint16(w, "rows", v.rows);
  w.fieldTime("created_at", v.createdAt);
  w.fieldInt("subscribers", v.subscribers);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentHello& v) {
  w.beginObject();
  if (!v.sessions.empty()) {
    w.key("sessions");
    w.beginArray();
    for (const auto& s : v.sessions) writeJSON(w, s);
    w.endArray();
  }
  w.endObject();
}

void writeJSON(JsonWriter& w, const ClientConnected& v) {
  w.beginObject();
  w.field("session_id", v.sessionID);
  writeUint16(w, "cols", v.cols);
  writeUint16(w, "rows", v.rows);
  w.fieldOmitEmpty("shell", v.shell);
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
  w.fieldRecord("snapshot", v.snapshot);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionUpdated& v) {
  w.beginObject();
  w.fieldRecord("snapshot", v.snapshot);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionData& v) {
  w.beginObject();
  w.field("session_id", v.sessionID);
  w.field("data", v.data);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionClose& v) {
  w.beginObject();
  w.field("session_id", v.sessionID);
  w.fieldOmitEmpty("reason", v.reason);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionClosed& v) {
  w.beginObject();
  w.field("session_id", v.sessionID);
  w.fieldIntOmitEmpty("exit_code", v.exitCode);
  w.endObject();
}

void writeJSON(JsonWriter& w, const SessionResize& v) {
  w.beginObject();
  w.field("session_id", v.sessionID);
  writeUint16(w, "cols", v.cols);
  writeUint16(w, "rows", v.rows);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentRegisterRequest& v) {
  w.beginObject();
  w.field("setup_key", v.setupKey);
  w.field("device_name", v.deviceName);
  w.field("os", v.os);
  w.field("hostname", v.hostname);
  w.field("arch", v.arch);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentRegisterResponse& v) {
  w.beginObject();
  w.field("agent_token", v.agentToken);
  w.field("gateway_url", v.gatewayURL);
  w.field("host_id", v.hostID);
  w.endObject();
}

void writeJSON(JsonWriter& w, const AgentReconnectResponse& v) {
  w.beginObject();
  w.field("gateway_url", v.gatewayURL);
  w.endObject();
}

void readJSON(ObjectReader& r, SessionSnapshot& v) {
  r.string("id", v.id);
  r.string("shell", v.shell);
  r.uint16("cols", v.cols);
  r.uint16("rows", v.rows);
  r.time("created_at", v.createdAt);
  r.int64("subscribers", v.subscribers);
}

void readJSON(ObjectReader& r, AgentHello& v) {
  r.list("sessions", v.sessions);
}

void readJSON(ObjectReader& r, ClientConnected& v) {
  r.string("session_id", v.sessionID);
  r.uint16("cols", v.cols);
  r.uint16("rows", v.rows);
  r.string("shell", v.shell);
}

void readJSON(ObjectReader& r, ClientDisconnected& v) {
  r.string("session_id", v.sessionID);
}
void readJSON(ObjectReader& r, SessionReady& v) {
  r.string("session_id", v.sessionID);
}
void readJSON(ObjectReader& r, SessionResumed& v) {
  r.string("session_id", v.sessionID);
}
void readJSON(ObjectReader& r, SessionCreated& v) {
  r.record("snapshot", v.snapshot);
}
void readJSON(ObjectReader& r, SessionUpdated& v) {
  r.record("snapshot", v.snapshot);
}

void readJSON(ObjectReader& r, SessionData& v) {
  r.string("session_id", v.sessionID);
  r.string("data", v.data);
}

void readJSON(ObjectReader& r, SessionClose& v) {
  r.string("session_id", v.sessionID);
  r.string("reason", v.reason);
}

void readJSON(ObjectReader& r, SessionClosed& v) {
  r.string("session_id", v.sessionID);
  r.int64("exit_code", v.exitCode);
}

void readJSON(ObjectReader& r, SessionResize& v) {
  r.string("session_id", v.sessionID);
  r.uint16("cols", v.cols);
  r.uint16("rows", v.rows);
}

void readJSON(ObjectReader& r, AgentRegisterRequest& v) {
  r.string("setup_key", v.setupKey);
  r.string("device_name", v.deviceName);
  r.string("os", v.os);
  r.string("hostname", v.hostname);
  r.string("arch", v.arch);
}

void readJSON(ObjectReader& r, AgentRegisterResponse& v) {
  r.string("agent_token", v.agentToken);
  r.string("gateway_url", v.gatewayURL);
  r.string("host_id", v.hostID);
}

void readJSON(ObjectReader& r, AgentReconnectResponse& v) {
  r.string("gateway_url", v.gatewayURL);
}

}  // namespace quillvex::proto
