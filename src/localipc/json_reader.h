// The streaming reader of JSON objects that follow one another on a local
// connection: requests and responses, then the envelopes of the attach stream.
//
// There is no length prefix: the reader finds the end of each object by its
// syntax and hands out its bytes; whitespace between objects is skipped. The
// bytes are checked by an incremental JSON parser as they arrive (it builds
// nothing), so malformed input fails at once instead of waiting for a
// closing brace. Bytes that arrive behind one object stay in the buffer for
// the next call, so the attach stream that follows a response (or a request)
// loses nothing.
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "localipc/socket.h"
#include "proto/envelope.h"

namespace quillvex::localipc {

// The stream ended cleanly between two objects ("EOF").
extern const base::Error ErrEOF;
// The stream ended inside an object ("unexpected EOF").
extern const base::Error ErrUnexpectedEOF;

class JsonReader {
 public:
  // Size of one read from the connection.
  static constexpr std::size_t kReadSize = 64 * 1024;

  // Reads from `conn`, which must outlive the reader.
  explicit JsonReader(Conn& conn);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The bytes of the next top-level object (well-formed JSON), valid until
  // the next call. Fails with ErrEOF at the end of the stream,
  // ErrUnexpectedEOF inside an object, "invalid character 'x' looking for
  // beginning of object" when something other than an object starts,
  // "invalid JSON: <reason>" for malformed input, or the connection's read
  // error. A failure is final: every later call returns it again.
  base::Result<std::string_view> next();

  // When the object next() last returned is a "session.data" envelope in the
  // compact form its writers use: its parts, valid until the next call. Lets
  // a caller take the frame without parsing it again.
  const std::optional<proto::SessionDataFrameView>& dataFrame() const { return frame_; }

 private:
  // Reads once more from the connection; false at the end of the stream.
  base::Result<bool> fill();

  Conn& conn_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;   // first byte not handed out yet
  std::size_t end_ = 0;     // one past the last byte read
  std::size_t pos_ = 0;     // bytes before pos_ have been given to the parser
  bool in_object_ = false;  // an object has begun at start_
  struct Parser;            // the incremental syntax checker
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<base::Error> failed_;
  std::optional<proto::SessionDataFrameView> frame_;  // see dataFrame()
};

}  // namespace quillvex::localipc
