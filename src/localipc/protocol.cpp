#include "localipc/protocol.h"

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>
#include <span>

namespace quillvex::localipc {

namespace json = boost::json;

namespace {

// Length of the valid UTF-8 sequence at the front of `s`, or 0 when invalid.
std::size_t utf8SeqLen(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

void appendTime(std::string& out, const base::Time& t) {
  out += '"';
  out += base::formatRFC3339Nano(t);
  out += '"';
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

std::string decodeContext(std::string_view key) {
  return "decode \"" + std::string(key) + "\"";
}

base::Error rangeError(std::string_view key, const std::string& number, std::string_view want) {
  return base::Error(decodeContext(key) + ": number " + number + " does not fit " +
                     std::string(want));
}

base::Error typeError(std::string_view key, const json::value& v, std::string_view want) {
  return base::Error(decodeContext(key) + ": cannot use " + std::string(kindName(v)) + " as " +
                     std::string(want));
}

// Value decoders: null keeps the zero value; any other kind that is not the
// field's own fails.
base::Result<> decodeString(std::string_view key, const json::value& v, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(typeError(key, v, "text"));
  *out = std::string(v.get_string());
  return {};
}

base::Result<> decodeBool(std::string_view key, const json::value& v, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return base::fail(typeError(key, v, "boolean"));
  *out = v.get_bool();
  return {};
}

// Integers must be written without fraction or exponent and fit the field.
base::Result<> decodeInt(std::string_view key, const json::value& v, std::int64_t min,
                         std::uint64_t max, std::string_view want, std::int64_t* out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if (n < min || (n > 0 && static_cast<std::uint64_t>(n) > max)) {
      return base::fail(rangeError(key, std::to_string(n), want));
    }
    *out = n;
    return {};
  }
  if (v.is_uint64()) {
    std::uint64_t n = v.get_uint64();
    if (n > max) {
      return base::fail(rangeError(key, std::to_string(n), want));
    }
    *out = static_cast<std::int64_t>(n);
    return {};
  }
  if (v.is_double()) {
    return base::fail(rangeError(key, json::serialize(v), want));
  }
  return base::fail(typeError(key, v, want));
}

base::Result<> decodeU16(std::string_view key, const json::value& v, std::uint16_t* out) {
  std::int64_t n = *out;
  auto r = decodeInt(key, v, 0, std::numeric_limits<std::uint16_t>::max(), "unsigned 16-bit", &n);
  if (r) *out = static_cast<std::uint16_t>(n);
  return r;
}

base::Result<> decodeI64(std::string_view key, const json::value& v, std::int64_t* out) {
  return decodeInt(key, v, std::numeric_limits<std::int64_t>::min(),
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                   "signed 64-bit", out);
}

base::Result<> decodeTime(std::string_view key, const json::value& v, base::Time* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return base::fail(typeError(key, v, "time"));
  auto t = base::parseRFC3339(std::string_view(v.get_string()));
  if (!t) return base::fail(base::wrap(decodeContext(key), t.error()));
  *out = *t;
  return {};
}

// Calls assign(index, value, store) for every member of `obj` whose key names
// one of `keys`. A member whose key matches exactly always stores; one that
// matches only by letter case stores unless an exact match has stored, and is
// still decoded (into a scratch value) so that its kind is checked.
template <typename Assign>
base::Result<> decodeFields(const json::object& obj, std::span<const std::string_view> keys,
                            Assign&& assign) {
  std::array<bool, 16> exact{};
  for (const auto& member : obj) {
    std::string_view k(member.key());
    std::size_t idx = keys.size();
    bool isExact = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == k) {
        idx = i;
        isExact = true;
        break;
      }
    }
    if (!isExact) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (asciiEqualFold(keys[i], k)) {
          idx = i;
          break;
        }
      }
    }
    if (idx == keys.size()) continue;
    bool store = isExact || !exact[idx];
    if (auto r = assign(idx, member.value(), store); !r) return r;
    if (isExact) exact[idx] = true;
  }
  return {};
}

// Decodes into a scratch copy of *out, and stores it when asked to.
template <typename T, typename Fn>
base::Result<> decodeInto(std::string_view key, const json::value& v, bool store, T* out, Fn fn) {
  T scratch = *out;
  if (auto r = fn(key, v, &scratch); !r) return r;
  if (store) *out = std::move(scratch);
  return {};
}

base::Result<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return base::fail(base::Error("invalid JSON: " + ec.message()));
  if (!v.is_object()) {
    return base::fail(base::Error("expected a JSON object, got " + std::string(kindName(v))));
  }
  return std::move(v.get_object());
}

base::Result<> decodeSessionInfo(std::string_view key, const json::value& v, SessionInfo* out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return base::fail(typeError(key, v, "session record"));
  static constexpr std::string_view kKeys[] = {"id",   "shell",      "cols",
                                               "rows", "created_at", "subscribers"};
  return decodeFields(v.get_object(), kKeys, [&](std::size_t i, const json::value& f, bool store) {
    switch (i) {
      case 0:
        return decodeInto(kKeys[i], f, store, &out->ID, decodeString);
      case 1:
        return decodeInto(kKeys[i], f, store, &out->Shell, decodeString);
      case 2:
        return decodeInto(kKeys[i], f, store, &out->Cols, decodeU16);
      case 3:
        return decodeInto(kKeys[i], f, store, &out->Rows, decodeU16);
      case 4:
        return decodeInto(kKeys[i], f, store, &out->CreatedAt, decodeTime);
      default:
        return decodeInto(kKeys[i], f, store, &out->Subscribers, decodeI64);
    }
  });
}

base::Result<> decodeSessionList(std::string_view key, const json::value& v,
                                 std::vector<SessionInfo>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return base::fail(typeError(key, v, "list"));
  std::vector<SessionInfo> list;
  list.reserve(v.get_array().size());
  for (const auto& elem : v.get_array()) {
    SessionInfo info;
    if (auto r = decodeSessionInfo(key, elem, &info); !r) return r;
    list.push_back(std::move(info));
  }
  *out = std::move(list);
  return {};
}

base::Result<> decodeAgentStatus(std::string_view key, const json::value& v,
                                 std::optional<AgentStatus>* out) {
  if (v.is_null()) {
    out->reset();
    return {};
  }
  if (!v.is_object()) return base::fail(typeError(key, v, "status record"));
  static constexpr std::string_view kKeys[] = {
      "status",       "gateway_url", "host_id",           "device_name",
      "connected_at", "last_error",  "reconnect_attempt", "sessions"};
  AgentStatus st = out->value_or(AgentStatus{});
  auto r =
      decodeFields(v.get_object(), kKeys, [&](std::size_t i, const json::value& f, bool store) {
        switch (i) {
          case 0:
            return decodeInto(kKeys[i], f, store, &st.Status, decodeString);
          case 1:
            return decodeInto(kKeys[i], f, store, &st.GatewayURL, decodeString);
          case 2:
            return decodeInto(kKeys[i], f, store, &st.HostID, decodeString);
          case 3:
            return decodeInto(kKeys[i], f, store, &st.DeviceName, decodeString);
          case 4:
            return decodeInto(kKeys[i], f, store, &st.ConnectedAt, decodeTime);
          case 5:
            return decodeInto(kKeys[i], f, store, &st.LastError, decodeString);
          case 6:
            return decodeInto(kKeys[i], f, store, &st.ReconnectAttempt, decodeI64);
          default:
            return decodeInto(kKeys[i], f, store, &st.Sessions, decodeI64);
        }
      });
  if (!r) return r;
  *out = std::move(st);
  return {};
}

base::Result<> writeLine(Conn& conn, std::string text) {
  text += '\n';
  return conn.writeAll(text);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      // Copy the run of plain ASCII in one go.
      std::size_t j = i + 1;
      while (j < text.size()) {
        auto d = static_cast<unsigned char>(text[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    std::size_t n = utf8SeqLen(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

std::string marshalCmd(const Cmd& cmd) {
  std::string out = "{";
  bool first = true;
  appendKey(out, first, "op");
  appendJsonString(out, cmd.Op);
  if (!cmd.ID.empty()) {
    appendKey(out, first, "id");
    appendJsonString(out, cmd.ID);
  }
  if (!cmd.Shell.empty()) {
    appendKey(out, first, "shell");
    appendJsonString(out, cmd.Shell);
  }
  if (cmd.Cols != 0) {
    appendKey(out, first, "cols");
    out += std::to_string(cmd.Cols);
  }
  if (cmd.Rows != 0) {
    appendKey(out, first, "rows");
    out += std::to_string(cmd.Rows);
  }
  out += '}';
  return out;
}

std::string marshalSessionInfo(const SessionInfo& info) {
  std::string out = "{";
  bool first = true;
  appendKey(out, first, "id");
  appendJsonString(out, info.ID);
  appendKey(out, first, "shell");
  appendJsonString(out, info.Shell);
  appendKey(out, first, "cols");
  out += std::to_string(info.Cols);
  appendKey(out, first, "rows");
  out += std::to_string(info.Rows);
  appendKey(out, first, "created_at");
  appendTime(out, info.CreatedAt);
  appendKey(out, first, "subscribers");
  out += std::to_string(info.Subscribers);
  out += '}';
  return out;
}

std::string marshalAgentStatus(const AgentStatus& st) {
  std::string out = "{";
  bool first = true;
  appendKey(out, first, "status");
  appendJsonString(out, st.Status);
  appendKey(out, first, "gateway_url");
  appendJsonString(out, st.GatewayURL);
  appendKey(out, first, "host_id");
  appendJsonString(out, st.HostID);
  appendKey(out, first, "device_name");
  appendJsonString(out, st.DeviceName);
  appendKey(out, first, "connected_at");
  appendTime(out, st.ConnectedAt);
  if (!st.LastError.empty()) {
    appendKey(out, first, "last_error");
    appendJsonString(out, st.LastError);
  }
  if (st.ReconnectAttempt != 0) {
    appendKey(out, first, "reconnect_attempt");
    out += std::to_string(st.ReconnectAttempt);
  }
  appendKey(out, first, "sessions");
  out += std::to_string(st.Sessions);
  out += '}';
  return out;
}

std::string marshalResp(const Resp& resp) {
  std::string out = "{";
  bool first = true;
  appendKey(out, first, "ok");
  out += resp.OK ? "true" : "false";
  if (!resp.Error.empty()) {
    appendKey(out, first, "error");
    appendJsonString(out, resp.Error);
  }
  if (!resp.Sessions.empty()) {
    appendKey(out, first, "sessions");
    out += '[';
    for (std::size_t i = 0; i < resp.Sessions.size(); ++i) {
      if (i > 0) out += ',';
      out += marshalSessionInfo(resp.Sessions[i]);
    }
    out += ']';
  }
  if (!resp.ID.empty()) {
    appendKey(out, first, "id");
    appendJsonString(out, resp.ID);
  }
  if (resp.Status) {
    appendKey(out, first, "status");
    out += marshalAgentStatus(*resp.Status);
  }
  out += '}';
  return out;
}

base::Result<Cmd> unmarshalCmd(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return base::fail(obj.error());
  static constexpr std::string_view kKeys[] = {"op", "id", "shell", "cols", "rows"};
  Cmd cmd;
  auto r = decodeFields(*obj, kKeys, [&](std::size_t i, const json::value& v, bool store) {
    switch (i) {
      case 0:
        return decodeInto(kKeys[i], v, store, &cmd.Op, decodeString);
      case 1:
        return decodeInto(kKeys[i], v, store, &cmd.ID, decodeString);
      case 2:
        return decodeInto(kKeys[i], v, store, &cmd.Shell, decodeString);
      case 3:
        return decodeInto(kKeys[i], v, store, &cmd.Cols, decodeU16);
      default:
        return decodeInto(kKeys[i], v, store, &cmd.Rows, decodeU16);
    }
  });
  if (!r) return base::fail(r.error());
  return cmd;
}

base::Result<Resp> unmarshalResp(std::string_view text) {
  auto obj = parseObject(text);
  if (!obj) return base::fail(obj.error());
  static constexpr std::string_view kKeys[] = {"ok", "error", "sessions", "id", "status"};
  Resp resp;
  auto r = decodeFields(*obj, kKeys, [&](std::size_t i, const json::value& v, bool store) {
    switch (i) {
      case 0:
        return decodeInto(kKeys[i], v, store, &resp.OK, decodeBool);
      case 1:
        return decodeInto(kKeys[i], v, store, &resp.Error, decodeString);
      case 2:
        return decodeInto(kKeys[i], v, store, &resp.Sessions, decodeSessionList);
      case 3:
        return decodeInto(kKeys[i], v, store, &resp.ID, decodeString);
      default:
        return decodeInto(kKeys[i], v, store, &resp.Status, decodeAgentStatus);
    }
  });
  if (!r) return base::fail(r.error());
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

base::Result<> writeCmd(Conn& conn, const Cmd& cmd) {
  return writeLine(conn, marshalCmd(cmd));
}

base::Result<> writeResp(Conn& conn, const Resp& resp) {
  return writeLine(conn, marshalResp(resp));
}

}  // namespace quillvex::localipc
