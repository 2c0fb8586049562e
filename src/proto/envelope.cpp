#include "proto/envelope.h"

#include <emmintrin.h>

#include <algorithm>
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
// start of `s`: text that stands for itself inside a JSON string. Sixteen
// bytes a step: a frame's Base64 is the whole of the local output path's
// input, and this scan is the only look at most of its bytes.
std::size_t plainStringRun(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, everything from 0x80 up is below 0x20 too.
    const __m128i bad =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(bad)) {
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = p[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') break;
  }
  return i;
}
}  // namespace

FrameShape scanSessionDataFrame(std::string_view text, SessionDataFrameView& view,
                                std::size_t* checked) {
  std::string_view rest = text;
  bool ranOut = false;  // the text ended while it still had the frame's shape
  // Takes `literal` off the front of rest, if it is there.
  auto take = [&](std::string_view literal) {
    if (rest.size() < literal.size()) {
      ranOut = literal.starts_with(rest);
      return false;
    }
    if (!rest.starts_with(literal)) return false;
    rest.remove_prefix(literal.size());
    return true;
  };
  // Takes the run of plain string text off the front of rest, starting the
  // look at `from` bytes into it (known plain already).
  auto takeString = [&](std::size_t from) {
    from = std::min(from, rest.size());
    const std::string_view s = rest.substr(0, from + plainStringRun(rest.substr(from)));
    rest.remove_prefix(s.size());
    if (rest.empty()) ranOut = true;
    return s;
  };
  const auto fail = [&] { return ranOut ? FrameShape::partial : FrameShape::other; };
  if (!take(kFrameHead) || !take("\"")) return fail();
  view.sessionID = takeString(0);
  if (!take("\"") || !take(kFrameMid)) return fail();
  const std::size_t dataAt = text.size() - rest.size();
  const std::size_t known = checked && *checked > dataAt ? *checked - dataAt : 0;
  view.data = takeString(known);
  if (checked) *checked = dataAt + view.data.size();
  if (!take(kFrameTail)) return fail();
  view.size = text.size() - rest.size();
  return FrameShape::complete;
}

std::optional<SessionDataFrameView> matchSessionDataFrame(std::string_view text) {
  SessionDataFrameView view;
  if (scanSessionDataFrame(text, view) != FrameShape::complete) return std::nullopt;
  return view;
}

std::string sessionDataFrame(std::string_view sessionID, std::span<const std::uint8_t> chunk) {
  std::string out;
  appendSessionDataFrame(out, sessionID, chunk);
  return out;
}

}  // namespace quillvex::proto
