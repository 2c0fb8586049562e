#include "localipc/protocol.h"

#include "base/quote.h"

namespace quillvex::localipc {

void writeJSON(proto::JsonWriter& w, const Cmd& v) {
  w.beginObject();
  w.field("op", v.op);
  w.fieldOmitEmpty("id", v.id);
  w.fieldOmitEmpty("shell", v.shell);
  w.fieldIntOmitEmpty("cols", v.cols);
  w.fieldIntOmitEmpty("rows", v.rows);
  w.fieldOmitEmpty("cwd", v.cwd);
  w.endObject();
}

void writeJSON(proto::JsonWriter& w, const SessionEntry& v) {
  w.beginObject();
  w.field("id", v.id);
  w.field("shell", v.shell);
  w.fieldInt("cols", v.cols);
  w.fieldInt("rows", v.rows);
  w.fieldTime("created_at", v.createdAt);
  w.fieldInt("subscribers", v.subscribers);
  w.endObject();
}

void writeJSON(proto::JsonWriter& w, const AgentStatus& v) {
  w.beginObject();
  w.field("status", v.status);
  w.field("gateway_url", v.gatewayURL);
  w.field("host_id", v.hostID);
  w.field("device_name", v.deviceName);
  w.fieldTime("connected_at", v.connectedAt);
  w.fieldOmitEmpty("last_error", v.lastError);
  w.fieldIntOmitEmpty("reconnect_attempt", v.reconnectAttempt);
  w.fieldInt("sessions", v.sessions);
  w.fieldOmitEmpty("version", v.version);
  w.endObject();
}

void writeJSON(proto::JsonWriter& w, const Resp& v) {
  w.beginObject();
  w.key("ok");
  w.boolean(v.ok);
  w.fieldOmitEmpty("error", v.error);
  if (!v.sessions.empty()) {
    w.key("sessions");
    w.beginArray();
    for (const auto& s : v.sessions) writeJSON(w, s);
    w.endArray();
  }
  w.fieldOmitEmpty("id", v.id);
  if (v.status) w.fieldRecord("status", *v.status);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, Cmd& v) {
  r.string("op", v.op);
  r.string("id", v.id);
  r.string("shell", v.shell);
  r.uint16("cols", v.cols);
  r.uint16("rows", v.rows);
  r.string("cwd", v.cwd);
}

void readJSON(proto::ObjectReader& r, SessionEntry& v) {
  r.string("id", v.id);
  r.string("shell", v.shell);
  r.uint16("cols", v.cols);
  r.uint16("rows", v.rows);
  r.time("created_at", v.createdAt);
  r.int64("subscribers", v.subscribers);
}

void readJSON(proto::ObjectReader& r, AgentStatus& v) {
  r.string("status", v.status);
  r.string("gateway_url", v.gatewayURL);
  r.string("host_id", v.hostID);
  r.string("device_name", v.deviceName);
  r.time("connected_at", v.connectedAt);
  r.string("last_error", v.lastError);
  r.int64("reconnect_attempt", v.reconnectAttempt);
  r.int64("sessions", v.sessions);
  r.string("version", v.version);
}

void readJSON(proto::ObjectReader& r, Resp& v) {
  r.boolean("ok", v.ok);
  r.string("error", v.error);
  r.list("sessions", v.sessions);
  r.string("id", v.id);
  // "status" is present only when it holds a record; null leaves it absent.
  const boost::json::value* status = r.find("status");
  if (status != nullptr && !status->is_null()) {
    AgentStatus st = v.status.value_or(AgentStatus{});
    r.record("status", st);
    if (r.ok()) v.status = std::move(st);
  }
}

std::string marshalCmd(const Cmd& cmd) {
  return proto::toJSON(cmd);
}
std::string marshalResp(const Resp& resp) {
  return proto::toJSON(resp);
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

base::Result<std::string> resolveSessionID(const std::vector<std::string>& ids,
                                           const std::string& query) {
  std::vector<std::string> candidates;
  for (const auto& id : ids) {
    if (id == query) return id;
    if (id.starts_with(query)) candidates.push_back(id);
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) return base::fail("no session matching " + base::quote(query));
  return base::fail("ambiguous prefix " + base::quote(query) + " (" +
                    std::to_string(candidates.size()) + " matches)");
}

}  // namespace quillvex::localipc
