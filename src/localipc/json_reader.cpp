#include "localipc/json_reader.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cstring>
#include <string>

namespace quillvex::localipc {

const base::Error ErrEOF("EOF");
const base::Error ErrUnexpectedEOF("unexpected EOF");

namespace {

namespace json = boost::json;

// A parser handler that keeps nothing: the parser only checks the syntax and
// finds where the value ends.
struct NullHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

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

struct JsonReader::Parser {
  json::basic_parser<NullHandler> p{json::parse_options{}};
};

JsonReader::JsonReader(Conn& conn) : conn_(conn), parser_(std::make_unique<Parser>()) {}

JsonReader::~JsonReader() = default;

base::Result<bool> JsonReader::fill() {
  if (cap_ - end_ < kReadSize) {
    // Move the unread bytes to the front, then grow if that is not enough.
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      pos_ -= start_;
      start_ = 0;
    }
    if (cap_ - end_ < kReadSize) {
      std::size_t cap = std::max(cap_ * 2, end_ + kReadSize);
      auto bigger = std::make_unique_for_overwrite<char[]>(cap);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
  }
  auto n = conn_.read(buf_.get() + end_, cap_ - end_);
  if (!n) return base::fail(n.error());
  end_ += *n;
  return *n > 0;
}

base::Result<std::string_view> JsonReader::next() {
  frame_.reset();
  if (failed_) return base::fail(*failed_);
  auto failWith = [&](base::Error err) -> base::Result<std::string_view> {
    failed_ = std::make_unique<base::Error>(err);
    return base::fail(std::move(err));
  };

  // Find the first byte of the object.
  while (!in_object_) {
    while (start_ < end_ && isSpace(buf_[start_])) ++start_;
    if (start_ < end_) {
      if (buf_[start_] != '{') {
        return failWith(base::Error("invalid character " + quoteChar(buf_[start_]) +
                                    " looking for beginning of object"));
      }
      // A data frame in its compact form, already here whole, is valid JSON
      // by its shape: taken without the parser, which keystrokes and their
      // echoes would otherwise wait for.
      frame_ = proto::matchSessionDataFrame(std::string_view(buf_.get() + start_, end_ - start_));
      if (frame_) {
        std::string_view object(buf_.get() + start_, frame_->size);
        start_ += frame_->size;
        return object;
      }
      in_object_ = true;
      pos_ = start_;
      parser_->p.reset();
      break;
    }
    auto more = fill();
    if (!more) return failWith(more.error());
    if (!*more) return failWith(ErrEOF);
  }

  // Feed the parser until the object is complete.
  for (;;) {
    if (pos_ < end_) {
      json::error_code ec;
      pos_ += parser_->p.write_some(true, buf_.get() + pos_, end_ - pos_, ec);
      if (ec) return failWith(base::Error("invalid JSON: " + ec.message()));
      if (parser_->p.done()) {
        std::size_t stop = pos_;
        while (stop > start_ && isSpace(buf_[stop - 1])) --stop;  // whitespace it took along
        std::string_view object(buf_.get() + start_, stop - start_);
        start_ = pos_;
        in_object_ = false;
        // A data frame that came in pieces is handed out like a whole one.
        frame_ = proto::matchSessionDataFrame(object);
        if (frame_ && frame_->size != object.size()) frame_.reset();
        return object;
      }
    }
    auto more = fill();
    if (!more) return failWith(more.error());
    if (!*more) return failWith(ErrUnexpectedEOF);
  }
}

}  // namespace quillvex::localipc
