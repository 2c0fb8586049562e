#include "localipc/protocol.h"

namespace quillvex::localipc {

void writeJSON(proto::JsonWriter& w, const Cmd& v) {
  w.beginObject();
  w.field("op", v.Op);
  w.fieldOmitEmpty("id", v.ID);
  w.fieldOmitEmpty("shell", v.Shell);
  w.fieldIntOmitEmpty("cols", v.Cols);
  w.fieldIntOmitEmpty("rows", v.Rows);
  w.endObject();
}

void writeJSON(proto::JsonWriter& w, const SessionInfo& v) {
  w.beginObject();
  w.field("id", v.ID);
  w.field("shell", v.Shell);
  w.fieldInt("cols", v.Cols);
  w.fieldInt("rows", v.Rows);
  w.fieldTime("created_at", v.CreatedAt);
  w.fieldInt("subscribers", v.Subscribers);
  w.endObject();
}

void writeJSON(proto::JsonWriter& w, const AgentStatus& v) {
  w.beginObject();
  w.field("status", v.Status);
  w.field("gateway_url", v.GatewayURL);
  w.field("host_id", v.HostID);
  w.field("device_name", v.DeviceName);
  w.fieldTime("connected_at", v.ConnectedAt);
  w.fieldOmitEmpty("last_error", v.LastError);
  w.fieldIntOmitEmpty("reconnect_attempt", v.ReconnectAttempt);
  w.fieldInt("sessions", v.Sessions);
  w.endObject();
}

void writeJSON(proto::JsonWriter& w, const Resp& v) {
  w.beginObject();
  w.key("ok");
  w.boolean(v.OK);
  w.fieldOmitEmpty("error", v.Error);
  if (!v.Sessions.empty()) {
    w.key("sessions");
    w.beginArray();
    for (const auto& s : v.Sessions) writeJSON(w, s);
    w.endArray();
  }
  w.fieldOmitEmpty("id", v.ID);
  if (v.Status) w.fieldRecord("status", *v.Status);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, Cmd& v) {
  r.string("op", v.Op);
  r.string("id", v.ID);
  r.string("shell", v.Shell);
  r.uint16("cols", v.Cols);
  r.uint16("rows", v.Rows);
}

void readJSON(proto::ObjectReader& r, SessionInfo& v) {
  r.string("id", v.ID);
  r.string("shell", v.Shell);
  r.uint16("cols", v.Cols);
  r.uint16("rows", v.Rows);
  r.time("created_at", v.CreatedAt);
  r.int64("subscribers", v.Subscribers);
}

void readJSON(proto::ObjectReader& r, AgentStatus& v) {
  r.string("status", v.Status);
  r.string("gateway_url", v.GatewayURL);
  r.string("host_id", v.HostID);
  r.string("device_name", v.DeviceName);
  r.time("connected_at", v.ConnectedAt);
  r.string("last_error", v.LastError);
  r.int64("reconnect_attempt", v.ReconnectAttempt);
  r.int64("sessions", v.Sessions);
}

void readJSON(proto::ObjectReader& r, Resp& v) {
  r.boolean("ok", v.OK);
  r.string("error", v.Error);
  r.list("sessions", v.Sessions);
  r.string("id", v.ID);
  // "status" is present only when it holds a record; null leaves it absent.
  const boost::json::value* status = r.find("status");
  if (status != nullptr && !status->is_null()) {
    AgentStatus st = v.Status.value_or(AgentStatus{});
    r.record("status", st);
    if (r.ok()) v.Status = std::move(st);
  }
}

std::string marshalCmd(const Cmd& cmd) {
  return proto::toJSON(cmd);
}
std::string marshalResp(const Resp& resp) {
  return proto::toJSON(resp);
}
std::string marshalSessionInfo(const SessionInfo& info) {
  return proto::toJSON(info);
}
std::string marshalAgentStatus(const AgentStatus& status) {
  return proto::toJSON(status);
}

base::Result<Cmd> unmarshalCmd(std::string_view json) {
  Cmd cmd;
  if (auto r = proto::fromJSON(json, cmd); !r) return base::fail(r.error());
  return cmd;
}

base::Result<Resp> unmarshalResp(std::string_view json) {
  Resp resp;
  if (auto r = proto::fromJSON(json, resp); !r) return base::fail(r.error());
  return resp;
}

base::Result<Cmd> readCmd(JsonReader& reader) {
  auto text = reader.next();
  if (!text) return base::fail(text.error());
  return unmarshalCmd(*text);
}

base::Result<Resp> readResp(JsonReader& reader) {
  auto text = reader.next();
  if (!text) return base::fail(text.error());
  return unmarshalResp(*text);
}

namespace {

// Writes a request or response and its "\n" in one write.
base::Result<> writeLine(Conn& conn, std::string text) {
  text += '\n';
  return conn.writeAll(text);
}

}  // namespace

base::Result<> writeCmd(Conn& conn, const Cmd& cmd) {
  return writeLine(conn, marshalCmd(cmd));
}

base::Result<> writeResp(Conn& conn, const Resp& resp) {
  return writeLine(conn, marshalResp(resp));
}

}  // namespace quillvex::localipc
