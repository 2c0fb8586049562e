// The gateway's messages, as the agent and the attach client decode them: the
// envelope and every payload record. Properties beyond "no crash":
//   - an envelope read and written reads back the same;
//   - every record that decodes, written and read again, is the same record;
//   - the data frame's fast path agrees with the general parser wherever it
//     takes a text;
//   - a data frame written for any id and bytes reads back as those bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "attach/attach_frames.h"
#include "base/base64.h"
#include "fuzz_support.h"
#include "localipc/protocol.h"
#include "proto/envelope.h"
#include "proto/messages.h"

namespace {

using quillvex::fuzz::check;
namespace proto = quillvex::proto;

// A record decoded from `json` (when it decodes) survives its own write and
// read unchanged.
template <typename T>
void roundTrip(std::string_view json) {
  T rec{};
  if (!proto::fromJSON(json, rec)) return;
  const std::string written = proto::toJSON(rec);
  check(proto::isValidJSON(written), "a decoded record writes valid JSON");
  T back{};
  check(proto::fromJSON(written, back).has_value(), "a written record decodes");
  check(back == rec, "a record reads back as written");
}

void everyRecord(std::string_view json) {
  roundTrip<proto::SessionSnapshot>(json);
  roundTrip<proto::AgentHello>(json);
  roundTrip<proto::ClientConnected>(json);
  roundTrip<proto::ClientDisconnected>(json);
  roundTrip<proto::SessionReady>(json);
  roundTrip<proto::SessionResumed>(json);
  roundTrip<proto::SessionCreated>(json);
  roundTrip<proto::SessionUpdated>(json);
  roundTrip<proto::SessionData>(json);
  roundTrip<proto::SessionClose>(json);
  roundTrip<proto::SessionClosed>(json);
  roundTrip<proto::SessionResize>(json);
  roundTrip<proto::AgentRegisterRequest>(json);
  roundTrip<proto::AgentRegisterResponse>(json);
  roundTrip<proto::AgentReconnectResponse>(json);
  // The local protocol's records share the decoding rules.
  roundTrip<quillvex::localipc::Cmd>(json);
  roundTrip<quillvex::localipc::Resp>(json);
}

// The fast path of the data frame, where it takes the text, against the
// general parser.
void fastPathAgrees(std::string_view text) {
  const auto view = proto::matchSessionDataFrame(text);
  // The same text arriving in three pieces, the look carried between them,
  // ends as the one look at it whole does.
  {
    proto::SessionDataFrameView grown;
    std::size_t checked = 0;
    for (const std::size_t n : {text.size() / 3, text.size() / 2}) {
      const auto shape = proto::scanSessionDataFrame(text.substr(0, n), grown, &checked);
      check(shape != proto::FrameShape::complete || view.has_value(),
            "a frame found in a prefix is found in the whole");
    }
    const auto shape = proto::scanSessionDataFrame(text, grown, &checked);
    check((shape == proto::FrameShape::complete) == view.has_value(),
          "a look carried on finds what one look finds");
    check(!view || (grown.size == view->size && grown.data == view->data),
          "a look carried on reads what one look reads");
  }
  if (!view) return;
  check(view->size <= text.size(), "a matched frame lies within the text");
  const std::string_view object = text.substr(0, view->size);
  auto env = proto::parseEnvelope(object);
  check(env.has_value(), "a matched frame is an envelope");
  check(env->type == proto::kTypeSessionData, "a matched frame is session.data");
  proto::SessionData data;
  check(env->parsePayload(data).has_value(), "a matched frame's payload decodes");
  check(data.sessionID == view->sessionID && data.data == view->data,
        "the fast path reads what the parser reads");
}

// True when a and b are the same JSON value. The JSON library does not
// always read a long decimal to the nearest double (it may land on the one
// next to it), so a fraction or exponent written and read again may move by
// a unit in the last place: such numbers count as the same within that.
bool sameValue(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || std::abs(x - y) <= 4 * std::numeric_limits<double>::epsilon() *
                                            std::max(std::abs(x), std::abs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->key() != j->key() || !sameValue(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

bool sameJSON(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return a == b;
  auto x = proto::parseJSON(a), y = proto::parseJSON(b);
  return x.has_value() && y.has_value() && sameValue(*x, *y);
}

// A frame written for the id and bytes taken from the input.
void writtenFrame(std::string_view input) {
  const std::size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 48;
  const std::string_view rest = input.substr(input.empty() ? 0 : 1);
  const std::string_view id = rest.substr(0, cut);
  const std::string_view bytes = rest.substr(std::min(cut, rest.size()));
  const std::string frame = proto::sessionDataFrame(
      id, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  check(frame == *proto::makeEnvelope(
                      proto::kTypeSessionData,
                      proto::SessionData{std::string(id), quillvex::base::base64Encode(bytes)})
                      .bytes(),
        "the hot path writes what the general writer writes");
  auto env = proto::parseEnvelope(frame);
  check(env.has_value() && env->type == proto::kTypeSessionData, "a written frame reads back");
  proto::SessionData data;
  check(env->parsePayload(data).has_value(), "a written frame's payload decodes");
  if (quillvex::fuzz::isValidUTF8(id)) check(data.sessionID == id, "the id reads back");
  auto decoded = quillvex::base::base64Decode(data.data);
  check(decoded.has_value() && *decoded == bytes, "the bytes read back");
  if (const auto view = proto::matchSessionDataFrame(frame)) {
    check(view->size == frame.size(), "the fast path takes the whole written frame");
  }
  auto shown = quillvex::attach::decodeAttachFrame(frame);
  check(shown.has_value() && shown->kind == quillvex::attach::AttachFrame::Kind::Output &&
            shown->valid && shown->output == bytes,
        "the attach client shows the written bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillvex::fuzz::asText(data, size);

  // The agent's path: one WebSocket message, one envelope.
  if (auto env = proto::parseEnvelope(input)) {
    auto written = env->bytes();
    check(written.has_value(), "a decoded envelope encodes");
    auto back = proto::parseEnvelope(*written);
    check(back.has_value() && back->type == env->type && sameJSON(back->data, env->data),
          "an envelope reads back as written");
    if (!env->data.empty()) everyRecord(env->data);
  }
  // The records straight from the text, and the attach client's decoder.
  everyRecord(input);
  if (auto frame = quillvex::attach::decodeAttachFrame(input)) {
    if (frame->kind == quillvex::attach::AttachFrame::Kind::Output && frame->valid) {
      proto::SessionData d;
      auto env = proto::parseEnvelope(input);
      check(env.has_value() && env->parsePayload(d).has_value(), "an output frame has a payload");
      check(quillvex::base::base64Decode(d.data) == frame->output, "output is the decoded data");
    }
  }
  fastPathAgrees(input);
  writtenFrame(input);
  return 0;
}
