// What the attach client makes of one envelope of the attach stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::attach {

struct AttachFrame {
  enum class Kind {
    Output,   // "session.data": terminal output for the screen
    Closed,   // "session.closed": the session's shell has ended
    Updated,  // "session.updated": the session's negotiated size
    Other,    // any other type: ignored
  };
  Kind kind = Kind::Other;
  // False when the payload of an Output or Updated frame could not be read
  // (or its data is not Base64); such a frame is skipped.
  bool valid = false;
  std::string output;                // Output: the decoded bytes
  std::uint16_t cols = 0, rows = 0;  // Updated: the snapshot's size
};

// The Output frame for the Base64 text of a "session.data" payload.
AttachFrame outputFrame(std::string_view base64);

// Decodes one JSON object of the attach stream. Fails only when the object is
// no envelope at all (malformed JSON, "type" not a text), which ends the
// attach; the type is compared as a whole, exactly.
base::Result<AttachFrame> decodeAttachFrame(std::string_view json);

}  // namespace quillvex::attach
