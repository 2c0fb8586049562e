// The control server written down for the next image of the program (an
// upgrade in place: the same process, after an exec), and the JSON form in
// which the handover record holds it. Byte contents are Base64 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json.h"

namespace quillvex::agent {

// One attach stream written down.
struct SavedViewer {
  int fd = -1;            // the connection, left open across the exec
  std::int64_t conn = 0;  // its number: the viewer is "local:<conn>"
  std::string session;    // the full id of the session it streams
  // The viewer's place in the session's output: the offset of the next byte
  // it takes. Absent in a record of an image that kept no cursor; such a
  // viewer goes on from the session's newest byte.
  std::optional<std::uint64_t> cursor;
  // For a viewer still in its replay: where the replay ends (the output
  // before it goes with the terminal's queries left out). The cursor is then
  // where the replay goes on from.
  std::optional<std::uint64_t> replayEnd;
  std::string input;   // bytes read from the viewer and not acted on yet
  std::string output;  // the rest of a frame partly written to the viewer
};

// The server written down: its listening socket and single-instance lock
// (both left open across the exec), the last connection number given out,
// and the attach streams.
struct SavedServer {
  int listener = -1;
  int lock = -1;
  std::int64_t lastConn = 0;
  std::vector<SavedViewer> viewers;
};

void writeJSON(proto::JsonWriter& w, const SavedViewer& v);
void readJSON(proto::ObjectReader& r, SavedViewer& v);
void writeJSON(proto::JsonWriter& w, const SavedServer& s);
void readJSON(proto::ObjectReader& r, SavedServer& s);

}  // namespace quillvex::agent
