// The JSON forms of the protocol records: a compact writer that appends to
// one string, and a reader over a parsed object with the decoding rules every
// record of the gateway link and the local socket shares.
//
// A record type T takes part by two functions found by argument-dependent
// lookup in T's namespace:
//
//   void writeJSON(JsonWriter& w, const T& v);       // the whole object
//   void readJSON(ObjectReader& r, T& v);            // field by field
//
// Decoding rules (ObjectReader):
//   - keys not asked for are ignored; a missing key leaves the field as it is;
//   - a key matches its field regardless of ASCII letter case; an exact match
//     wins over any that differs in case, and among several of those the
//     last one in the object wins;
//   - null leaves the field as it is;
//   - a value of the wrong JSON kind, or a number that does not fit the field
//     (negative or above 65535 for uint16, fractional or in exponent form,
//     outside the signed 64-bit range) fails the whole decoding with a short
//     text such as "cannot unmarshal number -1 into field cols of type uint16".
//
// Thread safety: plain values; one thread at a time per object.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quillvex::proto {

// Appends s as a JSON string literal (quotes included). Escapes '"', '\\',
// control characters, U+2028 and U+2029; each byte of invalid UTF-8 becomes
// \ufffd, so the output is always valid UTF-8. '<', '>' and '&' stay as is.
void appendJSONString(std::string& out, std::string_view s);

// Compact JSON written straight into a string the caller owns (which must
// outlive the writer). Commas are placed by the writer; the caller only keeps
// the nesting balanced.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next object key; the value follows with one of the calls below.
  void key(std::string_view k);

  void string(std::string_view s);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void boolean(bool v);
  void null();
  // RFC 3339 with nanoseconds, trailing zeros dropped, as a JSON string.
  void time(const base::Time& t);
  // A complete JSON value written as it is. REQUIRES: valid JSON.
  void raw(std::string_view json);
  // Bytes as a string of their Base64 text, encoded straight into the
  // output (the text needs no escaping).
  void base64(std::span<const std::uint8_t> bytes);

  // key + value shorthands; the *OmitEmpty forms write nothing for "" or 0.
  void field(std::string_view k, std::string_view s) { key(k), string(s); }
  void fieldOmitEmpty(std::string_view k, std::string_view s) {
    if (!s.empty()) field(k, s);
  }
  void fieldInt(std::string_view k, std::int64_t v) { key(k), int64(v); }
  void fieldIntOmitEmpty(std::string_view k, std::int64_t v) {
    if (v != 0) fieldInt(k, v);
  }
  void fieldTime(std::string_view k, const base::Time& t) { key(k), time(t); }
  void fieldBase64(std::string_view k, std::span<const std::uint8_t> b) { key(k), base64(b); }
  void fieldBase64(std::string_view k, std::string_view b) {
    fieldBase64(k, {reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  }
  template <typename T>
  void fieldRecord(std::string_view k, const T& v) {
    key(k);
    writeJSON(*this, v);
  }

  std::string& out() { return out_; }

 private:
  void separate();
  std::string& out_;
  bool needComma_ = false;
};

// The compact JSON text of a record.
template <typename T>
std::string toJSON(const T& v) {
  std::string out;
  JsonWriter w(out);
  writeJSON(w, v);
  return out;
}

// The compact JSON text of a parsed value. A number beyond the range of a
// double, which the parser takes as an infinity, is written 1e99999 (or
// -1e99999), which reads back as the same value; the library's own writer
// would give "Infinity", which is no JSON.
std::string compactJSON(const boost::json::value& v);

// "string", "number", "bool", "array", "object" or "null": the JSON kind of v
// as decoding errors name it.
std::string_view jsonKind(const boost::json::value& v);

// Reads the fields of one JSON object into a record. The first failure is
// kept and every later call does nothing; result() reports it.
class ObjectReader {
 public:
  // `obj` must outlive the reader. `path` names the object in error texts
  // ("snapshot" gives "field snapshot.cols"); empty for the top level.
  ObjectReader(const boost::json::object& obj, std::string path);

  void string(std::string_view key, std::string& out);
  void uint16(std::string_view key, std::uint16_t& out);
  void int64(std::string_view key, std::int64_t& out);
  void boolean(std::string_view key, bool& out);
  // An RFC 3339 text of any form (fraction, 'Z' or offset).
  void time(std::string_view key, base::Time& out);
  // Bytes written as Base64 text; text that does not decode fails with
  // "field <key>: illegal base64 data at input byte N".
  void base64(std::string_view key, std::string& out);

  // A nested record, decoded into out as it stands (fields it lacks are kept).
  template <typename T>
  void record(std::string_view key, T& out);
  // A list of records; it replaces out, a null element gives a zero record.
  template <typename T>
  void list(std::string_view key, std::vector<T>& out);

  // The value for key by the matching rules above, null included; nullptr
  // when no key matches.
  const boost::json::value* find(std::string_view key) const;

  bool ok() const { return !err_.has_value(); }
  base::Result<> result() const;
  // Records a failure (the first one is kept).
  void fail(std::string text);
  // "field <path>.<key>" for error texts.
  std::string describe(std::string_view key) const;

 private:
  // The value for key when the reader has not failed and it is not null.
  const boost::json::value* take(std::string_view key) const;
  void wrongKind(std::string_view key, const boost::json::value& v, std::string_view type);

  const boost::json::object& obj_;
  std::string path_;
  std::optional<base::Error> err_;
};

// Parses JSON text (one value, nothing after it but whitespace). Failure:
// "invalid JSON: <reason>".
base::Result<boost::json::value> parseJSON(std::string_view text, boost::json::storage_ptr sp = {});

// True when text is exactly one JSON value (whitespace around it allowed).
bool isValidJSON(std::string_view text);

// Decodes a parsed value into out: null leaves out as it is, an object is
// read field by field, anything else fails. On failure out may hold part of
// the input; fromJSON below leaves it untouched instead.
template <typename T>
base::Result<> decodeValue(const boost::json::value& v, T& out, const std::string& path = {}) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    std::string where = path.empty() ? "an object" : "field " + path + " of type object";
    return base::fail("cannot unmarshal " + std::string(jsonKind(v)) + " into " + where);
  }
  ObjectReader r(v.get_object(), path);
  readJSON(r, out);
  return r.result();
}

// Decodes JSON text into out. On failure out is left unchanged.
template <typename T>
base::Result<> fromJSON(std::string_view text, T& out) {
  unsigned char buf[4096];
  boost::json::monotonic_resource mr(buf, sizeof buf);
  auto v = parseJSON(text, &mr);
  if (!v) return base::fail(v.error());
  T tmp = out;
  if (auto r = decodeValue(*v, tmp); !r) return r;
  out = std::move(tmp);
  return {};
}

template <typename T>
void ObjectReader::record(std::string_view key, T& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  std::string sub = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  if (auto r = decodeValue(*v, out, sub); !r) err_ = r.error();
}

template <typename T>
void ObjectReader::list(std::string_view key, std::vector<T>& out) {
  const boost::json::value* v = take(key);
  if (v == nullptr) return;
  if (!v->is_array()) return wrongKind(key, *v, "list");
  std::string sub = path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  std::vector<T> items;
  items.reserve(v->get_array().size());
  for (const auto& elem : v->get_array()) {
    T item{};
    if (auto r = decodeValue(elem, item, sub); !r) {
      err_ = r.error();
      return;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

}  // namespace quillvex::proto
