#include "proto/json.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "proto/messages.h"

namespace quillvex::proto {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

TEST(JSONString, EscapesByJSONRulesAndRepairsUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x98\x95 \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                // truncated sequence
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xE2\x98"
       "x",
       R"("\ufffd\ufffdx")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(escaped(in), want) << in;
    // Whatever goes in, a JSON parser reads the output back.
    auto back = parseJSON(escaped(in));
    ASSERT_TRUE(back.has_value()) << want;
    EXPECT_TRUE(back->is_string());
  }
}

// ---- Decoding rules --------------------------------------------------------

struct DecodeCase {
  const char* name;
  std::string json;
  ClientConnected want;  // starting from kStart
  std::string error;     // non-empty: the expected error text; the target stays kStart
};

const ClientConnected kStart{"old", 1, 2, "oldsh"};

TEST(JSONDecode, ClientConnectedFollowsTheMatchingAndNumberRules) {
  const DecodeCase cases[] = {
      {"all fields",
       R"({"session_id":"s","cols":80,"rows":24,"shell":"bash"})",
       {"s", 80, 24, "bash"},
       ""},
      {"missing keys keep fields", R"({"cols":3})", {"old", 3, 2, "oldsh"}, ""},
      {"null keeps field", R"({"session_id":null,"cols":null,"shell":null})", kStart, ""},
      {"unknown keys of any kind",
       R"({"x":[1,{"y":null}],"z":-1.5e9,"cols":7})",
       {"old", 7, 2, "oldsh"},
       ""},
      {"case folded key", R"({"Session_ID":"s","COLS":9})", {"s", 9, 2, "oldsh"}, ""},
      {"exact wins when first",
       R"({"session_id":"exact","Session_ID":"folded"})",
       {"exact", 1, 2, "oldsh"},
       ""},
      {"exact wins when last",
       R"({"SESSION_ID":"folded","session_id":"exact"})",
       {"exact", 1, 2, "oldsh"},
       ""},
      {"last folded wins",
       R"({"Session_Id":"one","SESSION_ID":"two"})",
       {"two", 1, 2, "oldsh"},
       ""},
      {"exact null beats folded", R"({"Shell":"zsh","shell":null})", kStart, ""},
      {"duplicate key keeps last", R"({"cols":5,"cols":6})", {"old", 6, 2, "oldsh"}, ""},
      {"bounds", R"({"cols":0,"rows":65535})", {"old", 0, 65535, "oldsh"}, ""},
      {"negative zero", R"({"cols":-0})", {"old", 0, 2, "oldsh"}, ""},
      {"above 65535", R"({"session_id":"s","cols":65536})", kStart,
       "cannot unmarshal number 65536 into field cols of type uint16"},
      {"negative", R"({"session_id":"s","rows":-1})", kStart,
       "cannot unmarshal number -1 into field rows of type uint16"},
      {"fraction", R"({"cols":1.5})", kStart,
       "cannot unmarshal number 1.5E0 into field cols of type uint16"},
      {"exponent", R"({"cols":1e2})", kStart,
       "cannot unmarshal number 1E2 into field cols of type uint16"},
      {"integral fraction", R"({"cols":80.0})", kStart,
       "cannot unmarshal number 8E1 into field cols of type uint16"},
      {"huge", R"({"cols":18446744073709551615})", kStart,
       "cannot unmarshal number 18446744073709551615 into field cols of type uint16"},
      {"string number", R"({"cols":"80"})", kStart,
       "cannot unmarshal string into field cols of type uint16"},
      {"bool", R"({"rows":true})", kStart, "cannot unmarshal bool into field rows of type uint16"},
      {"number id", R"({"session_id":5})", kStart,
       "cannot unmarshal number into field session_id of type string"},
      {"object shell", R"({"shell":{}})", kStart,
       "cannot unmarshal object into field shell of type string"},
      {"first error wins", R"({"session_id":[],"cols":-1})", kStart,
       "cannot unmarshal array into field session_id of type string"},
      {"top-level array", "[]", kStart, "cannot unmarshal array into an object"},
      {"top-level null", "null", kStart, ""},
      {"syntax", R"({"cols":})", kStart, "invalid JSON: syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConnected got = kStart;
    auto r = fromJSON(c.json, got);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(got, kStart);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(JSONDecode, IntegerFieldsTakeTheSignedRange) {
  const std::pair<std::string, std::string> failing[] = {
      {R"({"exit_code":9223372036854775808})",
       "cannot unmarshal number 9223372036854775808 into field exit_code of type int64"},
      {R"({"exit_code":-9223372036854775809})",
       "cannot unmarshal number -9.223372036854776E18 into field exit_code of type int64"},
      {R"({"exit_code":1.0})", "cannot unmarshal number 1E0 into field exit_code of type int64"},
      {R"({"exit_code":"1"})", "cannot unmarshal string into field exit_code of type int64"},
  };
  for (const auto& [json, want] : failing) {
    SessionClosed sc;
    auto r = fromJSON(json, sc);
    ASSERT_FALSE(r.has_value()) << json;
    EXPECT_EQ(r.error().text(), want);
  }
  SessionClosed sc;
  ASSERT_TRUE(fromJSON(R"({"session_id":"s","exit_code":-9223372036854775808})", sc).has_value());
  EXPECT_EQ(sc.exitCode, INT64_MIN);
}

TEST(JSONDecode, NestedRecordsAndListsNameTheirPath) {
  SessionCreated created;
  auto r = fromJSON(R"({"snapshot":{"id":"a","cols":-1}})", created);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot unmarshal number -1 into field snapshot.cols of type uint16");
  r = fromJSON(R"({"snapshot":[]})", created);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot unmarshal array into field snapshot of type object");

  AgentHello hello;
  r = fromJSON(R"({"sessions":{}})", hello);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot unmarshal object into field sessions of type list");
  r = fromJSON(R"({"sessions":[{"id":"a"},{"rows":"x"}]})", hello);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot unmarshal string into field sessions.rows of type uint16");
  r = fromJSON(R"({"sessions":[5]})", hello);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot unmarshal number into field sessions of type object");

  hello.sessions = {SessionSnapshot{"old"}};
  ASSERT_TRUE(
      fromJSON(R"({"Sessions":[{"ID":"a","Created_At":"2024-05-01T12:00:00.5+02:00"},null]})",
               hello)
          .has_value());
  ASSERT_EQ(hello.sessions.size(), 2u);
  EXPECT_EQ(hello.sessions[0].id, "a");
  EXPECT_EQ(hello.sessions[0].createdAt, base::Time::fromUnix(1714557600, 500'000'000));
  EXPECT_EQ(hello.sessions[1], SessionSnapshot{});
}

TEST(JSONDecode, TimesMustBeRFC3339Texts) {
  SessionSnapshot snap;
  auto r = fromJSON(R"({"created_at":1714557600})", snap);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cannot unmarshal number into field created_at of type time");
  r = fromJSON(R"({"created_at":"yesterday"})", snap);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("field created_at: ")) << r.error().text();
  ASSERT_TRUE(fromJSON(R"({"created_at":"0001-01-01T00:00:00Z"})", snap).has_value());
  EXPECT_TRUE(snap.createdAt.isZero());
}

// Every record decodes to what it was encoded from.
template <typename T>
void expectRoundTrip(const T& v) {
  T back{};
  auto r = fromJSON(toJSON(v), back);
  ASSERT_TRUE(r.has_value()) << toJSON(v) << ": " << r.error().text();
  EXPECT_EQ(back, v) << toJSON(v);
}

TEST(JSONDecode, EveryRecordRoundTrips) {
  const SessionSnapshot snap{
      "id\"1",
      "/bin/zsh",
      65535,
      7,
      base::Time::fromUnix(1714557600, 123'456'789, base::Time::Zone::Fixed, -3600),
      INT64_MAX};
  expectRoundTrip(snap);
  expectRoundTrip(AgentHello{{snap, SessionSnapshot{"b"}}});
  expectRoundTrip(AgentHello{});
  expectRoundTrip(ClientConnected{"s", 1, 65535, "fish"});
  expectRoundTrip(ClientDisconnected{"s"});
  expectRoundTrip(SessionReady{"s"});
  expectRoundTrip(SessionResumed{"s"});
  expectRoundTrip(SessionCreated{snap});
  expectRoundTrip(SessionUpdated{snap});
  expectRoundTrip(SessionData{"s", "AAEC/w=="});
  expectRoundTrip(SessionClose{"s", "why \xE2\x80\x94 \n"});
  expectRoundTrip(SessionClosed{"s", INT64_MIN});
  expectRoundTrip(SessionResize{"s", 0, 0});
  expectRoundTrip(AgentRegisterRequest{"k", "d", "linux", "h", "amd64"});
  expectRoundTrip(AgentRegisterResponse{"t", "g", "h"});
  expectRoundTrip(AgentReconnectResponse{"wss://x"});
}

TEST(JSONWriter, PlacesCommasAcrossNesting) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.int64(1);
  w.uint64(2);
  w.endArray();
  w.key("b");
  w.boolean(false);
  w.endObject();
  w.null();
  w.raw("[]");
  w.beginObject();
  w.endObject();
  w.endArray();
  EXPECT_EQ(out, R"([{"a":[1,2],"b":false},null,[],{}])");
}

}  // namespace
}  // namespace quillvex::proto
