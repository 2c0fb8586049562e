// The JSON forms of SavedServer and SavedViewer (localipc/server.h), as the
// record that carries an agent's state into its next image holds them.
// Byte contents are Base64 text.
#pragma once

#include "localipc/server.h"
#include "proto/json.h"

namespace quillvex::localipc {

void writeJSON(proto::JsonWriter& w, const SavedViewer& v);
void readJSON(proto::ObjectReader& r, SavedViewer& v);
void writeJSON(proto::JsonWriter& w, const SavedServer& s);
void readJSON(proto::ObjectReader& r, SavedServer& s);

}  // namespace quillvex::localipc
