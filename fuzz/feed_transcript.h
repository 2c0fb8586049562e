// Runs a byte stream through the local socket's object reader (JsonFeed) in
// the pieces given, as the server's loop and the attach client feed it, and
// records what comes out, so that one stream cut in different ways can be
// compared: the same objects in the same order, and the same end.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "localipc/json_reader.h"

namespace quillvex::fuzz {

struct FeedTranscript {
  std::vector<std::string> objects;
  std::vector<bool> dataFrames;  // per object: the feed recognised a data frame
  std::string end;               // the final error: "EOF", "unexpected EOF", ...
};

// Feeds `pieces` with the limit `firstLimit` until the first object is out,
// `laterLimit` after it (a request, then the attach stream behind it). The
// draw picks, per piece, append() or prepare()/commit() and whether the idle
// buffer is given back; `onObject` sees each object with the feed's data
// frame view, as the readers act on them.
template <typename OnObject>
FeedTranscript runFeed(const std::vector<std::string_view>& pieces, std::size_t firstLimit,
                       std::size_t laterLimit, Draw& draw, OnObject&& onObject) {
  FeedTranscript t;
  localipc::JsonFeed feed(firstLimit);
  // Takes every complete object; false once the feed has failed.
  auto drain = [&]() {
    for (;;) {
      auto object = feed.next();
      if (!object) {
        t.end = object.error().text();
        return false;
      }
      if (!*object) return true;
      check(feed.buffered() <= feed.capacity(), "the feed holds no more than its buffer");
      t.objects.emplace_back(**object);
      t.dataFrames.push_back(feed.dataFrame().has_value());
      onObject(**object, feed.dataFrame());
      if (t.objects.size() == 1) feed.setLimit(laterLimit);
    }
  };
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;  // nothing arrived (an empty stream)
    if (draw.next() % 2 == 0) {
      feed.append(piece);
    } else {
      auto room = feed.prepare(piece.size());
      check(room.size() >= piece.size(), "prepare gives the room asked for");
      std::memcpy(room.data(), piece.data(), piece.size());
      feed.commit(piece.size());
    }
    if (!drain()) return t;
    if (draw.next() % 4 == 0) feed.releaseIfIdle();
  }
  feed.finish();
  drain();
  check(!t.end.empty(), "a finished stream ends in an error");
  return t;
}

// How a stream ended, as its readers tell ends apart: the clean end, the
// end inside an object, an object past the limit, or malformed input. (The
// JSON library names one malformed input's fault differently depending on
// where the input was cut: an escaped lone surrogate is "illegal leading
// surrogate" read whole and "illegal trailing surrogate" read byte by byte.
// Its texts are not compared.)
inline std::string endKind(const std::string& end) {
  if (end == localipc::kEOF.text() || end == localipc::kUnexpectedEOF.text() ||
      end == localipc::kObjectTooLarge.text()) {
    return end;
  }
  return end.starts_with("invalid ") ? "malformed" : "other: " + end;
}

// The same stream cut two ways gives the same objects and the same end;
// where one cut ran into the size limit first and the other found malformed
// input past it, both ends are failures.
inline void checkSameTranscript(const FeedTranscript& a, const FeedTranscript& b) {
  check(a.objects == b.objects, "the same objects whatever the cut");
  check(a.dataFrames == b.dataFrames, "the same data frames recognised whatever the cut");
  const std::string ka = endKind(a.end), kb = endKind(b.end);
  if (ka == kb) return;
  const std::string tooLarge = localipc::kObjectTooLarge.text();
  const bool limitRace =
      (ka == tooLarge && kb == "malformed") || (kb == tooLarge && ka == "malformed");
  check(limitRace, "the same end whatever the cut: \"" + a.end + "\" and \"" + b.end + "\"");
}

}  // namespace quillvex::fuzz
