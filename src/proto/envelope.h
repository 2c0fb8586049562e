// The message envelope: one JSON object naming a message type and carrying
// its payload as nested JSON, {"type":"ping","data":null}. It is the unit of
// every message on the gateway link (one WebSocket text message each) and on
// the local attach stream.
//
// Thread safety: plain values; the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/json.h"
#include "proto/messages.h"

namespace quillvex::proto {

struct Envelope {
  std::string type;  // "type": always written
  // "data": the payload's raw JSON text, written unchanged; left out when
  // empty. A received "data" of null is kept as the text "null".
  std::string data;

  // Decodes data into out by the rules of proto/json.h. Fails with
  // "no data in message type <type>" when data is empty; a "null" payload
  // succeeds and leaves out as it is. On failure out is left unchanged.
  template <typename T>
  base::Result<> parsePayload(T& out) const;

  // The compact JSON text of the envelope, "type" first, "data" second. Fails
  // only when data was set by hand to text that is not one JSON value.
  base::Result<std::string> bytes() const;

  bool operator==(const Envelope&) const = default;
};

// The payload of messages that carry none ("ping", "pong"): encoded as null.
inline void writeJSON(JsonWriter& w, std::nullptr_t) {
  w.null();
}

// An envelope of the given type whose data is the payload's JSON text. The
// records of this module always encode (text is made valid UTF-8), so this
// cannot fail.
template <typename T>
Envelope makeEnvelope(std::string_view type, const T& payload) {
  Envelope env{std::string(type), {}};
  JsonWriter w(env.data);
  writeJSON(w, payload);
  return env;
}

// An envelope with data null.
inline Envelope makeEnvelope(std::string_view type) {
  return makeEnvelope(type, nullptr);
}

// Decodes one envelope from its JSON text. The text must be one JSON object;
// "type", when present and not null, must be a string; "data" is kept as its
// compact JSON text ("null" included) and left empty when absent. Keys match
// regardless of letter case as for every record.
base::Result<Envelope> parseEnvelope(std::string_view json);

// The same, for a value a streaming reader has already parsed.
base::Result<Envelope> envelopeFromValue(const boost::json::value& v);

// The output hot path: appends to out the compact text of a "session.data"
// envelope, {"type":"session.data","data":{"session_id":"<id>","data":"<b64>"}},
// with the Base64 written straight into out's buffer (one reservation, no
// intermediate copy). Byte for byte what
// makeEnvelope(kTypeSessionData, SessionData{id, base64(chunk)}).bytes()
// gives. Clear out first to reuse its buffer for the next frame.
void appendSessionDataFrame(std::string& out, std::string_view sessionID,
                            std::span<const std::uint8_t> chunk);

// The same frame in a new string (one allocation).
std::string sessionDataFrame(std::string_view sessionID, std::span<const std::uint8_t> chunk);

// A "session.data" envelope in the compact form above, found at the start of
// a text: its two strings (as written, they need no unescaping) and the
// length of the object.
struct SessionDataFrameView {
  std::string_view sessionID;
  std::string_view data;
  std::size_t size = 0;
};

// The input hot path: recognises, at the start of `text`, exactly the
// compact form appendSessionDataFrame writes, with both strings made of
// printable ASCII other than '"' and '\\'. Such an object is valid JSON and
// means what the general parser would make of it, so a caller may take it
// without that parser; anything else (other spacing, key order, escapes, an
// incomplete object) gives nothing and goes the general way.
std::optional<SessionDataFrameView> matchSessionDataFrame(std::string_view text);

// What the start of a text is to that compact form.
enum class FrameShape {
  complete,  // a whole frame: `view` tells its strings and length
  partial,   // every byte so far fits the form, but the text ends first
  other,     // not the form: the general parser's
};
// matchSessionDataFrame for a text that may still grow. `checked`, when
// given, carries between calls on the same growing text how far its data
// string is known to be plain, so that a frame arriving in many pieces is
// looked at once, not once a piece.
FrameShape scanSessionDataFrame(std::string_view text, SessionDataFrameView& view,
                                std::size_t* checked = nullptr);

template <typename T>
base::Result<> Envelope::parsePayload(T& out) const {
  if (data.empty()) return base::fail("no data in message type " + type);
  return fromJSON(data, out);
}

}  // namespace quillvex::proto
