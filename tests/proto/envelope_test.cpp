#include "proto/envelope.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/testenv.h"

namespace quillvex::proto {
namespace {

std::string bytesOf(const Envelope& env) {
  auto b = env.bytes();
  EXPECT_TRUE(b.has_value()) << b.error().text();
  return b ? *b : std::string();
}

// 2024-05-01T10:00:00.5Z
base::Time halfPastTen(base::Time::Zone zone, std::int32_t offset = 0) {
  return base::Time::fromUnix(1714557600, 500'000'000, zone, offset);
}

struct EncodeCase {
  const char* name;
  std::function<Envelope()> make;
  std::string want;
};

TEST(EnvelopeEncode, WritesTheCatalogueForms) {
  const SessionSnapshot snap{"s1", "", 0, 0, base::Time{}, 0};
  const EncodeCase cases[] = {
      {"no payload is null", [] { return makeEnvelope(kTypePong); },
       R"({"type":"pong","data":null})"},
      {"empty data is left out",
       [] {
         return Envelope{"x", ""};
       },
       R"({"type":"x"})"},
      {"data written unchanged",
       [] {
         return Envelope{"x", R"( {"a" : 1} )"};
       },
       R"({"type":"x","data": {"a" : 1} })"},
      {"hello without sessions", [] { return makeEnvelope(kTypeAgentHello, AgentHello{}); },
       R"({"type":"agent.hello","data":{}})"},
      {"hello with sessions",
       [] {
         return makeEnvelope(
             kTypeAgentHello,
             AgentHello{{{"a", "/bin/sh", 80, 24, halfPastTen(base::Time::Zone::UTC), 2},
                         {"b", "", 0, 0, base::Time{}, 0}}});
       },
       R"({"type":"agent.hello","data":{"sessions":[)"
       R"({"id":"a","shell":"/bin/sh","cols":80,"rows":24,"created_at":"2024-05-01T10:00:00.5Z","subscribers":2},)"
       R"({"id":"b","cols":0,"rows":0,"created_at":"0001-01-01T00:00:00Z","subscribers":0}]}})"},
      {"snapshot offset time",
       [] {
         return makeEnvelope(kTypeSessionCreated,
                             SessionCreated{{"a", "zsh", 65535, 1,
                                             halfPastTen(base::Time::Zone::Fixed, 7200), -1}});
       },
       R"({"type":"session.created","data":{"snapshot":{"id":"a","shell":"zsh","cols":65535,"rows":1,)"
       R"("created_at":"2024-05-01T12:00:00.5+02:00","subscribers":-1}}})"},
      {"updated", [&] { return makeEnvelope(kTypeSessionUpdated, SessionUpdated{snap}); },
       R"({"type":"session.updated","data":{"snapshot":{"id":"s1","cols":0,"rows":0,)"
       R"("created_at":"0001-01-01T00:00:00Z","subscribers":0}}})"},
      {"closed exit 0",
       [] {
         return makeEnvelope(kTypeSessionClosed, SessionClosed{"s", 0});
       },
       R"({"type":"session.closed","data":{"session_id":"s"}})"},
      {"closed exit -1",
       [] {
         return makeEnvelope(kTypeSessionClosed, SessionClosed{"s", -1});
       },
       R"({"type":"session.closed","data":{"session_id":"s","exit_code":-1}})"},
      {"connected",
       [] {
         return makeEnvelope(kTypeClientConnected, ClientConnected{"s", 0, 0, ""});
       },
       R"({"type":"client.connected","data":{"session_id":"s","cols":0,"rows":0}})"},
      {"connected with shell",
       [] {
         return makeEnvelope(kTypeClientConnected, ClientConnected{"s", 80, 24, "bash"});
       },
       R"({"type":"client.connected","data":{"session_id":"s","cols":80,"rows":24,"shell":"bash"}})"},
      {"disconnected", [] { return makeEnvelope(kTypeClientDisconnected, ClientDisconnected{""}); },
       R"({"type":"client.disconnected","data":{"session_id":""}})"},
      {"ready", [] { return makeEnvelope(kTypeSessionReady, SessionReady{"s"}); },
       R"({"type":"session.ready","data":{"session_id":"s"}})"},
      {"resumed", [] { return makeEnvelope(kTypeSessionResumed, SessionResumed{"s"}); },
       R"({"type":"session.resumed","data":{"session_id":"s"}})"},
      {"data",
       [] {
         return makeEnvelope(kTypeSessionData, SessionData{"s", "aGk="});
       },
       R"({"type":"session.data","data":{"session_id":"s","data":"aGk="}})"},
      {"close without reason",
       [] {
         return makeEnvelope(kTypeSessionDetach, SessionClose{"s", ""});
       },
       R"({"type":"session.detach","data":{"session_id":"s"}})"},
      {"close with reason",
       [] {
         return makeEnvelope(kTypeSessionClose, SessionClose{"s", "bye"});
       },
       R"({"type":"session.close","data":{"session_id":"s","reason":"bye"}})"},
      {"resize",
       [] {
         return makeEnvelope(kTypeSessionResize, SessionResize{"s", 120, 40});
       },
       R"({"type":"session.resize","data":{"session_id":"s","cols":120,"rows":40}})"},
      {"escaped type", [] { return makeEnvelope("a\"b\n", nullptr); },
       R"({"type":"a\"b\n","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytesOf(c.make()), c.want);
  }
}

TEST(EnvelopeEncode, HTTPBodiesKeepKeyOrderAndEmptyTexts) {
  EXPECT_EQ(toJSON(AgentRegisterRequest{"k", "dev", "linux", "", "amd64"}),
            R"({"setup_key":"k","device_name":"dev","os":"linux","hostname":"","arch":"amd64"})");
  EXPECT_EQ(toJSON(AgentRegisterResponse{"t", "wss://g", "h"}),
            R"({"agent_token":"t","gateway_url":"wss://g","host_id":"h"})");
  EXPECT_EQ(toJSON(AgentReconnectResponse{}), R"({"gateway_url":""})");
}

TEST(EnvelopeEncode, BytesRefusesDataThatIsNotJSON) {
  for (const char* bad : {"{", "nul", "{} {}", "\"open"}) {
    auto b = Envelope{"x", bad}.bytes();
    ASSERT_FALSE(b.has_value()) << bad;
    EXPECT_EQ(b.error().text(), "encode message type x: data is not valid JSON");
  }
  for (const char* good : {"null", " 1 ", "[]", "\"s\""}) {
    EXPECT_TRUE((Envelope{"x", good}.bytes().has_value())) << good;
  }
}

struct ParseCase {
  const char* name;
  std::string text;
  Envelope want;
  std::string error;  // non-empty: expected error text (prefix for JSON syntax)
};

TEST(EnvelopeDecode, ParsesTypeAndKeepsRawData) {
  const ParseCase cases[] = {
      {"null data kept", R"({"type":"ping","data":null})", {"ping", "null"}, ""},
      {"missing data", R"({"type":"ping"})", {"ping", ""}, ""},
      {"data first, compacted",
       R"({ "data" : { "a" : [1, 2] } , "type":"x" })",
       {"x", R"({"a":[1,2]})"},
       ""},
      {"string data", R"({"type":"x","data":"s"})", {"x", "\"s\""}, ""},
      {"unknown keys", R"({"type":"x","id":5,"extra":{"y":[]}})", {"x", ""}, ""},
      {"key case folded", R"({"TYPE":"x","Data":1})", {"x", "1"}, ""},
      {"exact type wins, first", R"({"type":"a","Type":"b"})", {"a", ""}, ""},
      {"exact type wins, last", R"({"Type":"b","type":"a"})", {"a", ""}, ""},
      {"last folded wins", R"({"Type":"a","TYPE":"b"})", {"b", ""}, ""},
      {"null type", R"({"type":null,"data":2})", {"", "2"}, ""},
      {"empty object", "{}", {}, ""},
      {"type not a string",
       R"({"type":5})",
       {},
       "cannot unmarshal number into field type of type string"},
      {"array", "[1]", {}, "cannot unmarshal array into an envelope"},
      {"null", "null", {}, "cannot unmarshal null into an envelope"},
      {"truncated", R"({"type":"x")", {}, "invalid JSON: "},
      {"trailing data", R"({"type":"x"} {})", {}, "invalid JSON: "},
      {"invalid UTF-8", "{\"type\":\"\xff\"}", {}, "invalid JSON: "},
      // A number beyond a double's range is valid JSON; it must not make the
      // payload unreadable (it was kept as "Infinity", which is no JSON).
      {"number beyond a double",
       R"({"type":"x","data":{"a":[1e400,-2E+999],"b":{"c":1e0000000000000000000000400}}})",
       {"x", R"({"a":[1e99999,-1e99999],"b":{"c":1e99999}})"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseEnvelope(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.error);
      }
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(EnvelopeDecode, ParsePayloadNeedsData) {
  auto noData = parseEnvelope(R"({"type":"session.close"})");
  ASSERT_TRUE(noData.has_value());
  SessionClose close;
  auto r = noData->parsePayload(close);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no data in message type session.close");

  auto nullData = parseEnvelope(R"({"type":"session.close","data":null})");
  ASSERT_TRUE(nullData.has_value());
  ASSERT_TRUE(nullData->parsePayload(close).has_value());
  EXPECT_EQ(close.sessionID, "");
}

TEST(EnvelopeDecode, AHugeNumberInAKeyNotAskedForLeavesThePayloadReadable) {
  auto env = parseEnvelope(
      R"({"type":"session.resize","data":{"session_id":"s","cols":100,"rows":40,"x":1e400}})");
  ASSERT_TRUE(env.has_value());
  SessionResize resize;
  ASSERT_TRUE(env->parsePayload(resize).has_value());
  EXPECT_EQ(resize, (SessionResize{"s", 100, 40}));
  auto again = env->bytes();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto back = parseEnvelope(*again);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *env);
}

TEST(EnvelopeDecode, ReceivedMessagesRoundTrip) {
  const Envelope sent = makeEnvelope(kTypeClientConnected, ClientConnected{"é\"x", 80, 24, "sh"});
  auto got = parseEnvelope(bytesOf(sent));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sent);
  ClientConnected cc;
  ASSERT_TRUE(got->parsePayload(cc).has_value());
  EXPECT_EQ(cc, (ClientConnected{"é\"x", 80, 24, "sh"}));
}

// ---- The session.data fast path -------------------------------------------

TEST(SessionDataFrame, MatchesTheGeneralEncoderByteForByte) {
  std::mt19937 rng(7);
  const std::string ids[] = {"",
                             "3f2a9c1e-0b7d-4e8a-9f00-1c2d3e4f5a6b",
                             "q\"uo\\te\n\x01",
                             "caf\xC3\xA9 \xE2\x80\xA8",
                             std::string("bad\xff\xc3", 5),
                             std::string(300, '\x1f')};
  const std::size_t sizes[] = {0, 1, 2, 3, 4, 4095, 4096, 32768};
  std::string reused;
  for (const auto& id : ids) {
    for (std::size_t n : sizes) {
      std::vector<std::uint8_t> chunk(n);
      for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
      const std::string want =
          bytesOf(makeEnvelope(kTypeSessionData, SessionData{id, base::base64Encode(chunk)}));
      EXPECT_EQ(sessionDataFrame(id, chunk), want) << "id " << id << " size " << n;
      reused.clear();
      appendSessionDataFrame(reused, id, chunk);
      EXPECT_EQ(reused, want);
    }
  }
}

TEST(SessionDataFrame, AppendsBehindExistingText) {
  std::string out = "prefix";
  const std::uint8_t hi[] = {'h', 'i'};
  appendSessionDataFrame(out, "s", hi);
  EXPECT_EQ(out, R"(prefix{"type":"session.data","data":{"session_id":"s","data":"aGk="}})");
}

// The recogniser takes exactly the compact frames the encoder writes (and
// reads what the general parser reads from them); everything else is left
// for the general parser.
TEST(SessionDataFrame, RecognisesOnlyTheCompactForm) {
  const std::uint8_t bytes[] = {'h', 'i', 0, 0xff};
  const std::string frame = sessionDataFrame("0b5e4c2a-1d3f", bytes);
  const std::string followed = frame + "{\"next\":1}";
  auto view = matchSessionDataFrame(followed);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->size, frame.size());
  auto env = parseEnvelope(frame);
  ASSERT_TRUE(env);
  SessionData general;
  ASSERT_TRUE(env->parsePayload(general));
  EXPECT_EQ(view->sessionID, general.sessionID);
  EXPECT_EQ(view->data, general.data);

  const std::string head = R"({"type":"session.data","data":{"session_id":)";
  const std::string notTaken[] = {
      frame.substr(0, frame.size() - 1),                                     // not all here yet
      head + R"("a\"b","data":"aGk="}})",                                    // an escape in the id
      head + "\"caf\xC3\xA9\",\"data\":\"aGk=\"}}",                          // beyond ASCII
      head + "\"a\tb\",\"data\":\"aGk=\"}}",                                 // a control byte
      head + R"("a","data":"aGk=","x":1}})",                                 // another key
      head + R"( "a","data":"aGk="}})",                                      // other spacing
      R"({"data":{"session_id":"a","data":"aGk="},"type":"session.data"})",  // key order
      R"({"type":"session.closed","data":{"session_id":"a"}})",
  };
  for (const auto& text : notTaken) EXPECT_FALSE(matchSessionDataFrame(text)) << text;
}

// A frame that is still arriving: every prefix of it fits the form, and a
// byte that breaks the form is found wherever it lies (inside or after a
// sixteen-byte step), whether the text is looked at once or grows a byte at
// a time with the look carried on between calls.
TEST(SessionDataFrame, ScansAGrowingTextOnce) {
  std::vector<std::uint8_t> bytes(300);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string frame = sessionDataFrame("3f2a", bytes);
  const std::size_t dataAt = frame.find(R"("data":")", 20) + 8;
  for (std::size_t bad :
       {std::string::npos, dataAt, dataAt + 15, dataAt + 16, dataAt + 33, frame.size() - 5}) {
    std::string text = frame;
    if (bad != std::string::npos) text[bad] = '\x7f';
    const FrameShape whole = bad == std::string::npos ? FrameShape::complete : FrameShape::other;
    std::size_t checked = 0;
    for (std::size_t n = 0; n <= text.size(); ++n) {
      const std::string_view prefix(text.data(), n);
      SessionDataFrameView once, grown;
      const FrameShape want = n == text.size() ? whole
                              : n <= bad       ? FrameShape::partial
                                               : FrameShape::other;
      ASSERT_EQ(scanSessionDataFrame(prefix, once), want) << "bad at " << bad << ", n " << n;
      ASSERT_EQ(scanSessionDataFrame(prefix, grown, &checked), want)
          << "bad at " << bad << ", n " << n;
      if (want == FrameShape::complete) {
        EXPECT_EQ(grown.data, once.data);
        EXPECT_EQ(grown.size, frame.size());
      }
    }
  }
}

}  // namespace
}  // namespace quillvex::proto
