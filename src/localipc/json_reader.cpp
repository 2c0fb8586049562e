#include "localipc/json_reader.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quillvex::localipc {

const base::Error ErrEOF("EOF");
const base::Error ErrUnexpectedEOF("unexpected EOF");

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Go-style quoting of one byte for the "invalid character" message.
std::string quoteChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (u >= 0x20 && u < 0x7f) return std::string{'\'', c, '\''};
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string{'\'', '\\', 'x', kHex[u >> 4], kHex[u & 0xF], '\''};
}

}  // namespace

JsonReader::JsonReader(Conn& conn) : conn_(conn) {}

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
      in_object_ = true;
      in_string_ = false;
      escape_ = false;
      depth_ = 0;
      pos_ = start_;
      break;
    }
    auto more = fill();
    if (!more) return failWith(more.error());
    if (!*more) return failWith(ErrEOF);
  }

  // Scan to the brace that closes it.
  for (;;) {
    const char* buf = buf_.get();
    while (pos_ < end_) {
      if (escape_) {
        escape_ = false;
        ++pos_;
        continue;
      }
      if (in_string_) {
        // Jump to the next quote or backslash (the bulk of a frame is one
        // long Base64 string).
        const char* p = buf + pos_;
        const char* stop = buf + end_;
        const char* quote = static_cast<const char*>(std::memchr(p, '"', stop - p));
        const char* limit = quote != nullptr ? quote : stop;
        const char* slash = static_cast<const char*>(std::memchr(p, '\\', limit - p));
        if (slash != nullptr) {
          pos_ = static_cast<std::size_t>(slash - buf) + 1;
          escape_ = true;
        } else if (quote != nullptr) {
          pos_ = static_cast<std::size_t>(quote - buf) + 1;
          in_string_ = false;
        } else {
          pos_ = end_;
        }
        continue;
      }
      char c = buf[pos_++];
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        std::string_view object(buf + start_, pos_ - start_);
        start_ = pos_;
        in_object_ = false;
        return object;
      }
    }
    auto more = fill();
    if (!more) return failWith(more.error());
    if (!*more) return failWith(ErrUnexpectedEOF);
  }
}

}  // namespace quillvex::localipc
