#include "agent/saved_server.h"

#include <limits>

namespace quillvex::agent {

namespace {

// A descriptor number as the record holds it; -1 for none.
void readFd(proto::ObjectReader& r, std::string_view key, int& out) {
  std::int64_t v = -1;
  r.int64(key, v);
  if (!r.ok()) return;
  if (v < -1 || v > std::numeric_limits<int>::max()) {
    r.fail(r.describe(key) + ": not a descriptor number");
    return;
  }
  out = static_cast<int>(v);
}

// An output offset that may be absent (or null).
void readOffset(proto::ObjectReader& r, std::string_view key, std::optional<std::uint64_t>& out) {
  const auto* value = r.find(key);
  if (value == nullptr || value->is_null()) return;
  std::int64_t pos = 0;
  r.int64(key, pos);
  if (r.ok() && pos < 0) r.fail(r.describe(key) + ": not an output offset");
  if (r.ok()) out = static_cast<std::uint64_t>(pos);
}

}  // namespace

void writeJSON(proto::JsonWriter& w, const SavedViewer& v) {
  w.beginObject();
  w.fieldInt("fd", v.fd);
  w.fieldInt("conn", v.conn);
  w.field("session", v.session);
  if (v.cursor) {
    w.key("cursor");
    w.uint64(*v.cursor);
  }
  if (v.replayEnd) {
    w.key("replay_end");
    w.uint64(*v.replayEnd);
  }
  w.fieldBase64("input", v.input);
  w.fieldBase64("output", v.output);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, SavedViewer& v) {
  readFd(r, "fd", v.fd);
  r.int64("conn", v.conn);
  r.string("session", v.session);
  readOffset(r, "cursor", v.cursor);
  readOffset(r, "replay_end", v.replayEnd);
  r.base64("input", v.input);
  r.base64("output", v.output);
}

void writeJSON(proto::JsonWriter& w, const SavedServer& s) {
  w.beginObject();
  w.fieldInt("listener", s.listener);
  w.fieldInt("lock", s.lock);
  w.fieldInt("last_conn", s.lastConn);
  w.key("viewers");
  w.beginArray();
  for (const auto& v : s.viewers) writeJSON(w, v);
  w.endArray();
  w.endObject();
}

void readJSON(proto::ObjectReader& r, SavedServer& s) {
  readFd(r, "listener", s.listener);
  readFd(r, "lock", s.lock);
  r.int64("last_conn", s.lastConn);
  r.list("viewers", s.viewers);
}

}  // namespace quillvex::agent
