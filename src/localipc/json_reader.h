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
// Two forms: JsonFeed takes bytes as they come and never waits (the server's
// event loop feeds it); JsonReader reads its connection and waits for each
// object (the short-lived client side).
//
// Thread safety: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "localipc/socket.h"
#include "proto/envelope.h"

namespace quillvex::localipc {

// The stream ended cleanly between two objects ("EOF").
extern const base::Error kEOF;
// The stream ended inside an object ("unexpected EOF").
extern const base::Error kUnexpectedEOF;
// An object is longer than the feed's limit ("object too large").
extern const base::Error kObjectTooLarge;

// Splits a byte stream that arrives in pieces into its JSON objects, without
// waiting: bytes go in with append() (or prepare() and commit()), complete
// objects come out of next().
//
// Memory: the buffer holds the object being read and the bytes behind it,
// and grows as they need. With a limit, an object that grows past it fails
// the feed as soon as the bytes seen prove it, so the buffer never holds much
// more than the limit plus the last piece appended. releaseIfIdle() gives a
// large buffer back once nothing is held.
class JsonFeed {
 public:
  static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
  // A buffer at most this large is kept when it runs empty.
  static constexpr std::size_t kIdleCapacity = 4 * 1024;

  // A feed whose objects may be at most `maxObject` bytes long.
  explicit JsonFeed(std::size_t maxObject = kNoLimit);
  ~JsonFeed();
  JsonFeed(const JsonFeed&) = delete;
  JsonFeed& operator=(const JsonFeed&) = delete;

  // The longest object accepted from now on, the one in progress included.
  void setLimit(std::size_t maxObject) { limit_ = maxObject; }

  // Adds bytes at the end of the stream.
  void append(std::string_view bytes);
  // Room for at least `min` more bytes at the end of the stream, to be filled
  // and then added with commit(n), n at most the room's size. The room is
  // valid until the next call that changes the feed.
  std::span<char> prepare(std::size_t min);
  void commit(std::size_t n);
  // The stream has ended: no byte follows what was appended.
  void finish() { ended_ = true; }

  // The next complete object (well-formed JSON); nullopt when more bytes are
  // needed. The object's bytes stay valid until the next call that changes
  // the feed. Fails with kEOF or kUnexpectedEOF after finish(),
  // kObjectTooLarge past the limit, "invalid character 'x' looking for
  // beginning of object" when something other than an object starts, or
  // "invalid JSON: <reason>" for malformed input. A failure is final: every
  // later call returns it again.
  base::Result<std::optional<std::string_view>> next();

  // When the object next() last returned is a "session.data" envelope in the
  // compact form its writers use: its parts, valid as the object is. Lets a
  // caller take the frame without parsing it again.
  const std::optional<proto::SessionDataFrameView>& dataFrame() const { return frame_; }

  // Bytes held that next() has not handed out yet.
  std::size_t buffered() const { return end_ - start_; }
  // Those bytes themselves, valid until the next call that changes the feed.
  std::string_view held() const {
    return buf_ ? std::string_view(buf_.get() + start_, end_ - start_) : std::string_view();
  }
  // Bytes of buffer held, used or not.
  std::size_t capacity() const { return cap_; }

  // Frees a buffer larger than kIdleCapacity when it holds nothing.
  void releaseIfIdle();

 private:
  base::Result<std::optional<std::string_view>> failWith(base::Error err);

  std::size_t limit_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;    // first byte not handed out yet
  std::size_t end_ = 0;      // one past the last byte appended
  std::size_t pos_ = 0;      // bytes before pos_ have been given to the parser
  bool inObject_ = false;    // an object has begun at start_
  std::size_t scanned_ = 0;  // of a data frame begun at start_: bytes known to fit its form
  bool ended_ = false;       // finish() was called
  struct Parser;             // the incremental syntax checker, made when first needed
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<base::Error> failed_;
  std::optional<proto::SessionDataFrameView> frame_;  // see dataFrame()
};

// A JsonFeed that reads its connection itself and waits for each object.
class JsonReader {
 public:
  // Size of one read from the connection.
  static constexpr std::size_t kReadSize = 64 * 1024;

  // Reads from `conn`, which must outlive the reader.
  explicit JsonReader(Conn& conn);
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The bytes of the next top-level object, valid until the next call.
  // Errors as JsonFeed::next(), or the connection's read error; a failure is
  // final.
  base::Result<std::string_view> next();

  // As JsonFeed::dataFrame(), for the object next() last returned.
  const std::optional<proto::SessionDataFrameView>& dataFrame() const { return feed_.dataFrame(); }

  // The feed behind the reader, with what it has read and not handed out,
  // for a caller that goes on reading the connection itself (without
  // waiting) after a first exchange through next().
  JsonFeed& feed() { return feed_; }

 private:
  Conn& conn_;
  JsonFeed feed_;
  std::unique_ptr<base::Error> failed_;  // a read error of the connection
};

}  // namespace quillvex::localipc
