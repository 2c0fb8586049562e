#include "proto/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/base64.h"
#include "base/quote.h"
#include "proto/json_syntax.h"

namespace quillvex::proto {
namespace {

// Bytes that can be copied into a JSON string as they are.
constexpr bool isPlainByte(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c < 0x80;
}

// Index of the first byte at or after i that needs escaping or UTF-8
// checking.
std::size_t plainRun(std::string_view s, std::size_t i) {
  while (i < s.size() && isPlainByte(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string numberText(const boost::json::value& v) {
  return boost::json::serialize(v);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = plainRun(s, i);
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    const base::DecodedRune rune = base::decodeRune(s.substr(i));
    const std::size_t n = rune.size;
    if (!rune.valid()) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript source; escaped for peers that embed JSON there.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::key(std::string_view k) {
  separate();
  appendJSONString(out_, k);
  out_ += ':';
  needComma_ = false;
}

void JsonWriter::string(std::string_view s) {
  separate();
  appendJSONString(out_, s);
  needComma_ = true;
}

void JsonWriter::int64(std::int64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  needComma_ = true;
}

void JsonWriter::uint64(std::uint64_t v) {
  separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  needComma_ = true;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_ += "null";
  needComma_ = true;
}

void JsonWriter::time(const base::Time& t) {
  separate();
  out_ += '"';
  out_ += base::formatRFC3339Nano(t);
  out_ += '"';
  needComma_ = true;
}

void JsonWriter::base64(std::span<const std::uint8_t> bytes) {
  separate();
  const std::size_t at = out_.size();
  out_.resize(at + base::base64EncodedLen(bytes.size()) + 2);
  out_[at] = '"';
  const std::size_t n = base::base64EncodeTo(bytes, out_.data() + at + 1);
  out_.resize(at + 1 + n);
  out_ += '"';
  needComma_ = true;
}

void JsonWriter::raw(std::string_view json) {
  separate();
  out_ += json;
  needComma_ = true;
}

namespace {

// True when v holds an infinite number anywhere.
bool holdsInfinity(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      return !std::isfinite(v.get_double());
    case boost::json::kind::array:
      for (const auto& e : v.get_array()) {
        if (holdsInfinity(e)) return true;
      }
      return false;
    case boost::json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (holdsInfinity(kv.value())) return true;
      }
      return false;
    default:
      return false;
  }
}

void appendCompact(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      if (!std::isfinite(v.get_double())) {
        out += v.get_double() < 0 ? "-1e99999" : "1e99999";
        return;
      }
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, e);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        out += boost::json::serialize(boost::json::string_view(kv.key()));
        out += ':';
        appendCompact(out, kv.value());
      }
      out += '}';
      return;
    }
    default:
      break;
  }
  out += boost::json::serialize(v);
}

}  // namespace

std::string compactJSON(const boost::json::value& v) {
  if (!holdsInfinity(v)) return boost::json::serialize(v);
  std::string out;
  appendCompact(out, v);
  return out;
}

std::string_view jsonKind(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

ObjectReader::ObjectReader(const boost::json::object& obj, std::string path)
    : obj_(obj), path_(std::move(path)) {}

const boost::json::value* ObjectReader::find(std::string_view key) const {
  const boost::json::value* folded = nullptr;
  for (const auto& kv : obj_) {
    std::string_view k(kv.key().data(), kv.key().size());
    if (k == key) return &kv.value();  // parsed objects hold each key once
    if (equalFold(k, key)) folded = &kv.value();
  }
  return folded;
}

const boost::json::value* ObjectReader::take(std::string_view key) const {
  if (err_) return nullptr;
  const boost::json::value* v = find(key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

std::string ObjectReader::describe(std::string_view key) const {
  std::string out = "field ";
  if (!path_.empty()) out += path_ + ".";
  out += key;
  return out;
}

void ObjectReader::fail(std::string text) {
  if (!err_) err_ = base::Error(std::move(text));
}

void ObjectReader::wrongKind(std::string_view key, const boost::json::value& v,
                             std::string_view type) {
  fail("cannot unmarshal " + std::string(jsonKind(v)) + " into " + describe(key) + " of type " +
       std::string(type));
}

base::Result<> ObjectReader::result() const {
  if (err_) return base::fail(*err_);
  return {};
}

void ObjectReader::string(std::string_view key, std::string& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  if (!v->is_string()) return wrongKind(key, *v, "string");
  out.assign(v->get_string().data(), v->get_string().size());
}

void ObjectReader::base64(std::string_view key, std::string& out) {
  std::string text;
  string(key, text);
  if (!ok() || text.empty()) return;
  auto bytes = base::base64Decode(text);
  if (!bytes) return fail(describe(key) + ": " + bytes.error().text());
  out = std::move(*bytes);
}

void ObjectReader::uint16(std::string_view key, std::uint16_t& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFF) {
    out = static_cast<std::uint16_t>(v->get_int64());
  } else if (v->is_number()) {
    fail("cannot unmarshal number " + numberText(*v) + " into " + describe(key) +
         " of type uint16");
  } else {
    wrongKind(key, *v, "uint16");
  }
}

void ObjectReader::int64(std::string_view key, std::int64_t& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_number()) {
    fail("cannot unmarshal number " + numberText(*v) + " into " + describe(key) + " of type int64");
  } else {
    wrongKind(key, *v, "int64");
  }
}

void ObjectReader::boolean(std::string_view key, bool& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  if (!v->is_bool()) return wrongKind(key, *v, "bool");
  out = v->get_bool();
}

void ObjectReader::time(std::string_view key, base::Time& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  if (!v->is_string()) return wrongKind(key, *v, "time");
  auto t = base::parseRFC3339(std::string_view(v->get_string().data(), v->get_string().size()));
  if (!t) return fail(describe(key) + ": " + t.error().text());
  out = *t;
}

base::Result<boost::json::value> parseJSON(std::string_view text, boost::json::storage_ptr sp) {
  boost::json::error_code ec;
  boost::json::value v =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, std::move(sp));
  if (ec) return base::fail("invalid JSON: " + ec.message());
  return v;
}

bool isValidJSON(std::string_view text) {
  boost::json::basic_parser<NullHandler> p(boost::json::parse_options{});
  boost::json::error_code ec;
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || !p.done()) return false;
  // The parser stops after the first value; only whitespace may follow it.
  return text.find_first_not_of(" \t\r\n", n) == std::string_view::npos;
}

}  // namespace quillvex::proto
