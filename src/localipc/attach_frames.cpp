#include "localipc/attach_frames.h"

#include <cctype>
#include <optional>

#include <boost/json.hpp>

#include "base/base64.h"

namespace quillvex::localipc {
namespace {

namespace json = boost::json;

// The value of `key` in `obj`, matching regardless of ASCII letter case (an
// exact match wins); nullptr when absent.
const json::value* field(const json::object& obj, std::string_view key) {
  if (auto* v = obj.if_contains(key)) return v;
  for (const auto& kv : obj) {
    const std::string_view k = kv.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(key[i]));
    }
    if (same) return &kv.value();
  }
  return nullptr;
}

// A text field: absent or null leave it empty; another kind fails.
bool readText(const json::object& obj, std::string_view key, std::string* out) {
  const json::value* v = field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = std::string(v->as_string());
  return true;
}

// An integer field within [lo, hi]: absent or null leave it 0.
bool readInt(const json::object& obj, std::string_view key, std::int64_t lo, std::int64_t hi,
             std::int64_t* out) {
  const json::value* v = field(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    *out = v->as_int64();
  } else if (v->is_uint64()) {
    if (v->as_uint64() > static_cast<std::uint64_t>(hi)) return false;
    *out = static_cast<std::int64_t>(v->as_uint64());
  } else {
    return false;
  }
  return *out >= lo && *out <= hi;
}

// The payload object of an envelope; nullopt when the payload does not parse
// as a record (absent "data", or not an object). A null payload is an empty
// record.
std::optional<json::object> payload(const json::object& env) {
  const json::value* d = field(env, "data");
  if (d == nullptr) return std::nullopt;
  if (d->is_null()) return json::object();
  if (!d->is_object()) return std::nullopt;
  return d->as_object();
}

void decodeOutput(const json::object& env, AttachFrame& f) {
  auto p = payload(env);
  std::string sid, data;
  if (!p || !readText(*p, "session_id", &sid) || !readText(*p, "data", &data)) return;
  auto bytes = base::base64Decode(data);
  if (!bytes) return;
  f.output = std::move(*bytes);
  f.valid = true;
}

void decodeUpdated(const json::object& env, AttachFrame& f) {
  auto p = payload(env);
  if (!p) return;
  const json::value* snap = field(*p, "snapshot");
  if (snap == nullptr || snap->is_null()) {
    f.valid = true;  // an empty snapshot: sizes 0 and 0
    return;
  }
  if (!snap->is_object()) return;
  const auto& s = snap->as_object();
  std::string id, shell, created;
  std::int64_t cols = 0, rows = 0, subs = 0;
  if (!readText(s, "id", &id) || !readText(s, "shell", &shell) ||
      !readText(s, "created_at", &created) || !readInt(s, "cols", 0, 65535, &cols) ||
      !readInt(s, "rows", 0, 65535, &rows) ||
      !readInt(s, "subscribers", INT64_MIN, INT64_MAX, &subs)) {
    return;
  }
  f.cols = static_cast<std::uint16_t>(cols);
  f.rows = static_cast<std::uint16_t>(rows);
  f.valid = true;
}

}  // namespace

base::Result<AttachFrame> decodeAttachFrame(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return base::fail("decode envelope: " + ec.message());
  if (!v.is_object()) return base::fail("decode envelope: not an object");
  const auto& env = v.as_object();
  std::string type;
  if (!readText(env, "type", &type)) return base::fail("decode envelope: type is not a text");

  AttachFrame f;
  if (type == "session.data") {
    f.kind = AttachFrame::Kind::Output;
    decodeOutput(env, f);
  } else if (type == "session.closed") {
    f.kind = AttachFrame::Kind::Closed;
  } else if (type == "session.updated") {
    f.kind = AttachFrame::Kind::Updated;
    decodeUpdated(env, f);
  }
  return f;
}

}  // namespace quillvex::localipc
