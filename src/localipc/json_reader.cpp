#include "localipc/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <string>

#include "proto/json_syntax.h"

namespace quillvex::localipc {

const base::Error kEOF("EOF");
const base::Error kUnexpectedEOF("unexpected EOF");
const base::Error kObjectTooLarge("object too large");

namespace {

namespace json = boost::json;

// The smallest buffer a feed allocates.
constexpr std::size_t kMinCapacity = 256;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The byte in single quotes for the "invalid character" message.
std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

}  // namespace

struct JsonFeed::Parser {
  json::basic_parser<proto::NullHandler> p{json::parse_options{}};
};

JsonFeed::JsonFeed(std::size_t maxObject) : limit_(maxObject) {}

JsonFeed::~JsonFeed() = default;

std::span<char> JsonFeed::prepare(std::size_t min) {
  if (cap_ - end_ < min) {
    // Move the unread bytes to the front, then grow if that is not enough.
    if (start_ > 0) {
      if (end_ > start_) std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      pos_ -= start_;
      start_ = 0;
    }
    if (cap_ - end_ < min) {
      std::size_t cap = std::max({cap_ * 2, end_ + min, kMinCapacity});
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
  }
  return {buf_.get() + end_, cap_ - end_};
}

void JsonFeed::commit(std::size_t n) {
  end_ += std::min(n, cap_ - end_);
}

void JsonFeed::append(std::string_view bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void JsonFeed::releaseIfIdle() {
  if (start_ != end_ || cap_ <= kIdleCapacity) return;
  buf_.reset();
  cap_ = start_ = end_ = pos_ = scanned_ = 0;
  frame_.reset();
}

base::Result<std::optional<std::string_view>> JsonFeed::failWith(base::Error err) {
  failed_ = std::make_unique<base::Error>(err);
  frame_.reset();
  return base::fail(std::move(err));
}

base::Result<std::optional<std::string_view>> JsonFeed::next() {
  frame_.reset();
  if (failed_) return base::fail(*failed_);

  // Find the first byte of the object.
  if (!inObject_) {
    while (start_ < end_ && isSpace(buf_[start_])) ++start_;
    if (start_ == end_) {
      if (ended_) return failWith(kEOF);
      return std::nullopt;
    }
    if (buf_[start_] != '{') {
      return failWith(base::Error("invalid character " + quoteChar(buf_[start_]) +
                                  " looking for beginning of object"));
    }
    // A data frame in its compact form, already here whole, is valid JSON
    // by its shape: taken without the parser, which keystrokes and their
    // echoes would otherwise wait for. One still arriving waits for the
    // rest, and the part of it already looked at is not looked at again.
    proto::SessionDataFrameView view;
    const auto shape = proto::scanSessionDataFrame(
        std::string_view(buf_.get() + start_, end_ - start_), view, &scanned_);
    if (shape == proto::FrameShape::complete) {
      scanned_ = 0;
      if (view.size > limit_) return failWith(kObjectTooLarge);
      frame_ = view;
      std::string_view object(buf_.get() + start_, view.size);
      start_ += view.size;
      return object;
    }
    if (shape == proto::FrameShape::partial) {
      if (end_ - start_ > limit_) return failWith(kObjectTooLarge);
      if (ended_) return failWith(kUnexpectedEOF);
      return std::nullopt;
    }
    scanned_ = 0;
    if (!parser_) parser_ = std::make_unique<Parser>();
    inObject_ = true;
    pos_ = start_;
    parser_->p.reset();
  }

  // Feed the parser what has come so far.
  if (pos_ < end_) {
    json::error_code ec;
    pos_ += parser_->p.write_some(true, buf_.get() + pos_, end_ - pos_, ec);
    if (ec) return failWith(base::Error("invalid JSON: " + ec.message()));
    if (parser_->p.done()) {
      std::size_t stop = pos_;
      while (stop > start_ && isSpace(buf_[stop - 1])) --stop;  // whitespace it took along
      if (stop - start_ > limit_) return failWith(kObjectTooLarge);
      std::string_view object(buf_.get() + start_, stop - start_);
      start_ = pos_;
      inObject_ = false;
      // A data frame that came in pieces is handed out like a whole one.
      frame_ = proto::matchSessionDataFrame(object);
      if (frame_ && frame_->size != object.size()) frame_.reset();
      return object;
    }
  }
  // Every byte held belongs to the unfinished object.
  if (end_ - start_ > limit_) return failWith(kObjectTooLarge);
  if (ended_) return failWith(kUnexpectedEOF);
  return std::nullopt;
}

JsonReader::JsonReader(Conn& conn) : conn_(conn) {}

base::Result<std::string_view> JsonReader::next() {
  if (failed_) return base::fail(*failed_);
  for (;;) {
    auto object = feed_.next();
    if (!object) return base::fail(object.error());
    if (*object) return **object;
    auto room = feed_.prepare(kReadSize);
    auto n = conn_.read(room.data(), room.size());
    if (!n) {
      failed_ = std::make_unique<base::Error>(n.error());
      return base::fail(n.error());
    }
    if (*n == 0) {
      feed_.finish();
    } else {
      feed_.commit(*n);
    }
  }
}

}  // namespace quillvex::localipc
