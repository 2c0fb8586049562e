// The JSON form of a SavedSession (session/session.h), as the record that
// carries an agent's state into its next image holds it. Byte contents
// (scrollback, queued input) are Base64 text; the creation time is whole
// seconds and nanoseconds since the epoch, shown again in the local zone;
// a grace period that was not running is -1; a scrollback that lies in a
// slot of an arena has "slot" (its index and offsets) instead of bytes.
#pragma once

#include "proto/json.h"
#include "session/session.h"

namespace quillvex::session {

void writeJSON(proto::JsonWriter& w, const SavedSession& s);
// Fails on a field of the wrong kind or on Base64 that does not decode.
void readJSON(proto::ObjectReader& r, SavedSession& s);
void writeJSON(proto::JsonWriter& w, const ScrollbackSlot& s);
void readJSON(proto::ObjectReader& r, ScrollbackSlot& s);

}  // namespace quillvex::session
