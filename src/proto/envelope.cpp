#include "proto/envelope.h"

#include <cstring>

#include "base/base64.h"

namespace quillvex::proto {
namespace {

constexpr std::string_view kFrameHead = R"({"type":"session.data","data":{"session_id":)";
constexpr std::string_view kFrameMid = R"(,"data":")";
constexpr std::string_view kFrameTail = R"("}})";

}  // namespace

base::Result<std::string> Envelope::bytes() const {
  if (!data.empty() && !isValidJSON(data)) {
    return base::fail("encode message type " + type + ": data is not valid JSON");
  }
  std::string out;
  out.reserve(type.size() + data.size() + 20);
  JsonWriter w(out);
  w.beginObject();
  w.field("type", type);
  if (!data.empty()) {
    w.key("data");
    w.raw(data);
  }
  w.endObject();
  return out;
}

base::Result<Envelope> envelopeFromValue(const boost::json::value& v) {
  if (!v.is_object()) {
    return base::fail("cannot unmarshal " + std::string(jsonKind(v)) + " into an envelope");
  }
  ObjectReader r(v.get_object(), "");
  Envelope env;
  r.string("type", env.type);
  if (!r.ok()) return base::fail(r.result().error());
  if (const boost::json::value* data = r.find("data")) env.data = compactJSON(*data);
  return env;
}

base::Result<Envelope> parseEnvelope(std::string_view json) {
  unsigned char buf[4096];
  boost::json::monotonic_resource mr(buf, sizeof buf);
  auto v = parseJSON(json, &mr);
  if (!v) return base::fail(v.error());
  return envelopeFromValue(*v);
}

void appendSessionDataFrame(std::string& out, std::string_view sessionID,
                            std::span<const std::uint8_t> chunk) {
  const std::size_t b64 = base::base64EncodedLen(chunk.size());
  // An escaped id takes at most six bytes per input byte (\u00XX).
  out.reserve(out.size() + kFrameHead.size() + sessionID.size() * 6 + 2 + kFrameMid.size() + b64 +
              kFrameTail.size());
  out += kFrameHead;
  appendJSONString(out, sessionID);
  out += kFrameMid;
  const std::size_t at = out.size();
  // The Base64 goes straight into the reserved space; nothing is filled twice.
  out.resize_and_overwrite(at + b64 + kFrameTail.size(), [&](char* p, std::size_t n) {
    base::base64EncodeTo(chunk, p + at);
    std::memcpy(p + at + b64, kFrameTail.data(), kFrameTail.size());
    return n;
  });
}

namespace {
// The length of the run of printable ASCII other than '"' and '\\' at the
// start of `s`: text that stands for itself inside a JSON string.
std::size_t plainStringRun(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
    ++i;
  }
  return i;
}
}  // namespace

std::optional<SessionDataFrameView> matchSessionDataFrame(std::string_view text) {
  std::string_view rest = text;
  // Takes `literal` off the front of rest, if it is there.
  auto take = [&rest](std::string_view literal) {
    if (!rest.starts_with(literal)) return false;
    rest.remove_prefix(literal.size());
    return true;
  };
  // Takes the run of plain string text off the front of rest.
  auto takeString = [&rest] {
    const std::string_view s = rest.substr(0, plainStringRun(rest));
    rest.remove_prefix(s.size());
    return s;
  };
  SessionDataFrameView view;
  if (!take(kFrameHead) || !take("\"")) return std::nullopt;
  view.sessionID = takeString();
  if (!take("\"") || !take(kFrameMid)) return std::nullopt;
  view.data = takeString();
  if (!take(kFrameTail)) return std::nullopt;
  view.size = text.size() - rest.size();
  return view;
}

std::string sessionDataFrame(std::string_view sessionID, std::span<const std::uint8_t> chunk) {
  std::string out;
  appendSessionDataFrame(out, sessionID, chunk);
  return out;
}

}  // namespace quillvex::proto
