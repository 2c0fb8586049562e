// The local protocol's records, their JSON forms, the streaming reader and
// the socket's location.
#include "localipc/protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "localipc/json_reader.h"
#include "localipc/socket.h"
#include "support/testenv.h"

namespace quillvex::localipc {
namespace {

using quillvex::testing::ScopedEnv;
using quillvex::testing::TempDir;

// Two connected ends of a real Unix stream socket.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {std::make_shared<Conn>(fds[0]), std::make_shared<Conn>(fds[1])};
}

base::Time utc(std::int64_t sec, std::int32_t nsec = 0) {
  return base::Time::fromUnix(sec, nsec, base::Time::Zone::UTC);
}

TEST(ProtocolJson, RequestsLeaveOutEmptyFields) {
  EXPECT_EQ(marshalCmd(Cmd{.op = "list"}), R"({"op":"list"})");
  EXPECT_EQ(marshalCmd(Cmd{}), R"({"op":""})");
  EXPECT_EQ(marshalCmd(Cmd{.op = "new", .shell = "/bin/sh", .cols = 120}),
            R"({"op":"new","shell":"/bin/sh","cols":120})");
  EXPECT_EQ(marshalCmd(Cmd{.op = "new", .rows = 30, .cwd = "/home/u/src"}),
            R"({"op":"new","rows":30,"cwd":"/home/u/src"})");
  EXPECT_EQ(marshalCmd(Cmd{.op = "attach", .id = "ab\"c", .cols = 80, .rows = 24}),
            R"({"op":"attach","id":"ab\"c","cols":80,"rows":24})");
}

TEST(ProtocolJson, ResponsesInKeyOrder) {
  EXPECT_EQ(marshalResp(Resp{.ok = true}), R"({"ok":true})");
  EXPECT_EQ(marshalResp(Resp{.error = "unknown op: "}), R"({"ok":false,"error":"unknown op: "})");
  Resp list{.ok = true,
            .sessions = {SessionEntry{.id = "s1",
                                      .shell = "",
                                      .cols = 0,
                                      .rows = 24,
                                      .createdAt = utc(1714557600, 500000000),
                                      .subscribers = 2}},
            .id = "x"};
  EXPECT_EQ(marshalResp(list),
            R"({"ok":true,"sessions":[{"id":"s1","shell":"","cols":0,"rows":24,)"
            R"("created_at":"2024-05-01T10:00:00.5Z","subscribers":2}],"id":"x"})");
}

TEST(ProtocolJson, StatusRecordOmitsOnlyLastErrorAndAttempt) {
  AgentStatus down{.status = "reconnecting", .gatewayURL = "wss://g", .hostID = "h"};
  EXPECT_EQ(marshalResp(Resp{.ok = true, .status = down}),
            R"({"ok":true,"status":{"status":"reconnecting","gateway_url":"wss://g","host_id":"h",)"
            R"("device_name":"","connected_at":"0001-01-01T00:00:00Z","sessions":0}})");
  down.lastError = "dial: refused";
  down.reconnectAttempt = 3;
  down.sessions = 2;
  EXPECT_EQ(marshalAgentStatus(down),
            R"({"status":"reconnecting","gateway_url":"wss://g","host_id":"h","device_name":"",)"
            R"("connected_at":"0001-01-01T00:00:00Z","last_error":"dial: refused",)"
            R"("reconnect_attempt":3,"sessions":2})");
  // And back.
  auto resp = unmarshalResp(marshalResp(Resp{.ok = true, .status = down}));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, down);
}

TEST(ProtocolJson, DecodingRequests) {
  struct Case {
    std::string json;
    Cmd want;
  };
  const std::vector<Case> cases = {
      {R"({"op":"attach","id":"ab","cols":65535,"rows":1})",
       Cmd{.op = "attach", .id = "ab", .cols = 65535, .rows = 1}},
      {R"({})", Cmd{}},
      {R"({"op":"new","cwd":"/tmp/a b"})", Cmd{.op = "new", .cwd = "/tmp/a b"}},
      {R"({"op":"list","extra":[1,{"x":null}],"cols":null})", Cmd{.op = "list"}},
      {R"({"OP":"kill","Id":"z"})", Cmd{.op = "kill", .id = "z"}},
      // An exact key wins over one that differs only in case, in either order.
      {R"({"op":"list","OP":"kill"})", Cmd{.op = "list"}},
      {R"({"Op":"kill","op":"list","oP":"new"})", Cmd{.op = "list"}},
      {" \n{\"op\":\"st\\u0061tus\"}\t", Cmd{.op = "status"}},
  };
  for (const auto& c : cases) {
    auto got = unmarshalCmd(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(ProtocolJson, DecodingFailsAsAWhole) {
  const std::vector<std::string> bad = {
      R"({"op":"attach","cols":-1})",
      R"({"op":"attach","cols":65536})",
      R"({"op":"attach","rows":"24"})",
      R"({"op":"attach","cols":80.0})",
      R"({"op":"attach","cols":1e2})",
      R"({"op":5})",

      R"({"op":"list"} trailing)",
      R"({"op":"list")",
      R"([{"op":"list"}])",
      R"("list")",
      R"({"op":"attach","cols":18446744073709551616})",
      "{\"op\":\"\xff\"}",
  };
  for (const auto& json : bad) EXPECT_FALSE(unmarshalCmd(json)) << json;

  const std::vector<std::string> badResp = {
      R"({"ok":"true"})",
      R"({"ok":true,"sessions":{}})",
      R"({"ok":true,"sessions":[{"subscribers":1.5}]})",
      R"({"ok":true,"sessions":[{"created_at":"yesterday"}]})",
      R"({"ok":true,"status":{"reconnect_attempt":9223372036854775808}})",
      R"({"ok":true,"status":[]})",
  };
  for (const auto& json : badResp) EXPECT_FALSE(unmarshalResp(json)) << json;
}

TEST(ProtocolJson, DecodingResponses) {
  auto r = unmarshalResp(
      R"({"ok":true,"sessions":[{"id":"a","shell":"/bin/sh","cols":120,"rows":40,)"
      R"("created_at":"2024-05-01T12:00:00.5+02:00","subscribers":-1,"new":1},null],"status":null})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->sessions.size(), 2u);
  EXPECT_EQ(r->sessions[0].id, "a");
  EXPECT_EQ(r->sessions[0].cols, 120);
  EXPECT_EQ(r->sessions[0].createdAt, utc(1714557600, 500000000));
  EXPECT_EQ(r->sessions[0].subscribers, -1);
  EXPECT_EQ(r->sessions[1], SessionEntry{});
  EXPECT_FALSE(r->status.has_value());

  auto failed = unmarshalResp(R"({"ok":false})");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "");
}

// Objects split at awkward places (inside strings, right after a backslash)
// arrive in separate writes.
TEST(JsonReader, FindsObjectsAcrossReadsAndKeepsWhatFollows) {
  auto [a, b] = socketPair();
  const std::vector<std::string> parts = {
      R"( {"op":"attach","id":"x{\"}"})",
      "\n{\"type\":\"a\",\"data\":{\"s\":\"brace } and \\\\",
      "\"}}{\"type\":\"b\",\"data\":\"\\",
      "\"\"}",
      "  {\"type\":\"c\",\"data\":[1,[2,{\"3\":[]}]]}{}",
  };
  std::thread writer([&, a = a] {
    for (const auto& p : parts) {
      ASSERT_TRUE(a->writeAll(p));
      usleep(20000);  // likely makes the reader see the pieces one by one; the result does not
                      // depend on it
    }
    a->close();
  });
  JsonReader reader(*b);
  std::vector<std::string> got;
  for (;;) {
    auto obj = reader.next();
    if (!obj) {
      EXPECT_TRUE(base::is(obj.error(), kEOF)) << obj.error().text();
      EXPECT_EQ(obj.error().text(), "EOF");
      break;
    }
    got.emplace_back(*obj);
  }
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"op":"attach","id":"x{\"}"})",
                     "{\"type\":\"a\",\"data\":{\"s\":\"brace } and \\\\\"}}",
                     "{\"type\":\"b\",\"data\":\"\\\"\"}",
                     "{\"type\":\"c\",\"data\":[1,[2,{\"3\":[]}]]}",
                     "{}",
                 }));
}

// Data frames are taken without the general parser when they are here whole;
// one that arrives in pieces goes through the parser and is still recognised,
// and one with anything unusual is not.
TEST(JsonReader, DataFramesWholeOrInPieces) {
  auto [a, b] = socketPair();
  const std::string frame = R"({"type":"session.data","data":{"session_id":"s1","data":"aGk="}})";
  const std::string odd =
      R"({"type":"session.data","data":{"session_id":"s\u0031","data":"aGk="}})";
  std::thread writer([&, a = a] {
    ASSERT_TRUE(a->writeAll(frame + frame + "\n" + odd + frame.substr(0, 20)));
    usleep(20000);  // likely makes the reader wait for the rest; the result does not depend on it
    ASSERT_TRUE(a->writeAll(frame.substr(20) + " {\"x\":1}"));
    a->close();
  });
  JsonReader reader(*b);
  std::vector<std::string> got;
  std::vector<bool> recognised;
  for (auto obj = reader.next(); obj; obj = reader.next()) {
    got.emplace_back(*obj);
    recognised.push_back(reader.dataFrame() && reader.dataFrame()->data == "aGk=");
  }
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{frame, frame, odd, frame, "{\"x\":1}"}));
  EXPECT_EQ(recognised, (std::vector<bool>{true, true, false, true, false}));
}

TEST(JsonReader, LargeObjectSpanningManyReads) {
  auto [a, b] = socketPair();
  std::string big = "{\"data\":\"" + std::string(3 * 1024 * 1024 + 7, 'Q') + "\"}";
  std::thread writer([&, a = a] {
    ASSERT_TRUE(a->writeAll(big + big + "{\"x\":1}"));
    a->close();
  });
  JsonReader reader(*b);
  for (int i = 0; i < 2; ++i) {
    auto obj = reader.next();
    ASSERT_TRUE(obj) << obj.error().text();
    EXPECT_EQ(obj->size(), big.size());
    EXPECT_EQ(*obj, big);
  }
  auto last = reader.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "{\"x\":1}");
  writer.join();
}

TEST(JsonReader, EndsAndErrors) {
  struct Case {
    std::string input;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"", "EOF"},
      {" \n\t ", "EOF"},
      {"{\"op\":\"li", "unexpected EOF"},
      {"{\"op\":\"list\\", "unexpected EOF"},
      {"x{}", "invalid character 'x' looking for beginning of object"},
      {"[1]", "invalid character '[' looking for beginning of object"},
      // Malformed input fails as soon as it arrives, without its end.
      {"{\"type\": oops", "invalid JSON: syntax error"},
      {"{\"a\":\"\xff\"", "invalid JSON: syntax error"},
  };
  for (const auto& c : cases) {
    auto [a, b] = socketPair();
    ASSERT_TRUE(a->writeAll(c.input));
    // Bad input must fail without the end of the stream (a hang fails the test).
    if (!c.wantError.starts_with("invalid")) a->close();
    JsonReader reader(*b);
    auto obj = reader.next();
    ASSERT_FALSE(obj) << c.input;
    EXPECT_EQ(obj.error().text(), c.wantError) << c.input;
    // A failure is final.
    EXPECT_EQ(reader.next().error().text(), c.wantError);
  }
}

TEST(JsonReader, LocalCloseEndsABlockedRead) {
  auto [a, b] = socketPair();
  JsonReader reader(*b);
  std::thread closer([b = b] {
    usleep(50000);
    b->close();
    b->close();  // repeatable
  });
  auto obj = reader.next();
  closer.join();
  ASSERT_FALSE(obj);
  EXPECT_TRUE(base::is(obj.error(), kEOF));
  EXPECT_FALSE(a->writeAll(std::string(1 << 20, 'x')));  // the peer sees the end too
}

// The feed without a connection: bytes go in one at a time, and each object
// comes out at the byte that completes it, never before.
TEST(JsonFeed, ObjectsComeOutAtTheirLastByte) {
  const std::string frame = R"({"type":"session.data","data":{"session_id":"s1","data":"aGk="}})";
  const std::string stream = " {\"op\":\"list\"}\n" + frame + "{\"a\":[1,{\"b\":\"}\"}]}";
  JsonFeed feed;
  std::vector<std::pair<std::size_t, std::string>> got;  // (bytes fed, object)
  for (std::size_t i = 0; i < stream.size(); ++i) {
    feed.append(stream.substr(i, 1));
    for (;;) {
      auto obj = feed.next();
      ASSERT_TRUE(obj) << obj.error().text();
      if (!*obj) break;
      got.emplace_back(i + 1, std::string(**obj));
    }
  }
  const std::size_t listEnd = std::string(" {\"op\":\"list\"}").size();
  EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::string>>{
                     {listEnd, "{\"op\":\"list\"}"},
                     {listEnd + 1 + frame.size(), frame},
                     {stream.size(), "{\"a\":[1,{\"b\":\"}\"}]}"},
                 }));
  auto more = feed.next();
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);  // nothing yet, and not the end either
  feed.finish();
  EXPECT_EQ(feed.next().error().text(), "EOF");
}

// An object longer than the limit fails as soon as the bytes held prove it,
// so what the feed holds stays near the limit however much is sent; an
// object of exactly the limit passes.
TEST(JsonFeed, LimitEndsAnOversizeObjectEarly) {
  const std::size_t limit = 1000;
  const std::string exact = "{\"s\":\"" + std::string(limit - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  struct Case {
    std::string name;
    std::string head;  // then letters without end
  };
  const std::vector<Case> cases = {
      {"inside a string", "{\"op\":\""},
      {"a data frame", R"({"type":"session.data","data":{"session_id":"s1","data":")"},
      {"a key", "{\""},
  };
  for (const auto& c : cases) {
    JsonFeed feed(limit);
    feed.append(exact + " ");
    auto first = feed.next();
    ASSERT_TRUE(first && *first) << c.name;
    EXPECT_EQ(**first, exact);
    feed.append(c.head);
    std::size_t sent = c.head.size();
    base::Result<std::optional<std::string_view>> obj = std::nullopt;
    while (obj && !*obj && sent < 100 * limit) {
      feed.append(std::string(100, 'a'));
      sent += 100;
      obj = feed.next();
    }
    ASSERT_FALSE(obj) << c.name;
    EXPECT_TRUE(base::is(obj.error(), kObjectTooLarge)) << obj.error().text();
    EXPECT_LE(sent, limit + 100) << c.name;
    EXPECT_LE(feed.capacity(), 4 * limit) << c.name;
    EXPECT_TRUE(base::is(feed.next().error(), kObjectTooLarge));  // final
  }
  // A whole object past the limit, arriving in one piece, fails as well.
  JsonFeed feed(limit);
  feed.append(exact.substr(0, 6) + "y" + exact.substr(6));
  EXPECT_TRUE(base::is(feed.next().error(), kObjectTooLarge));
}

// The ends of a stream, and a large buffer given back once nothing is held.
TEST(JsonFeed, EndsAndIdleMemory) {
  struct Case {
    std::string input;
    std::string wantError;
  };
  for (const Case& c :
       std::vector<Case>{{"", "EOF"},
                         {"  ", "EOF"},
                         {"{\"op\":", "unexpected EOF"},
                         {"]", "invalid character ']' looking for beginning of object"},
                         {"{\"a\" 1}", "invalid JSON: syntax error"}}) {
    JsonFeed feed;
    feed.append(c.input);
    feed.finish();
    auto obj = feed.next();
    ASSERT_FALSE(obj) << c.input;
    EXPECT_EQ(obj.error().text(), c.wantError) << c.input;
  }
  JsonFeed feed;
  feed.append("{\"a\":\"" + std::string(100000, 'z') + "\"}");
  auto obj = feed.next();
  ASSERT_TRUE(obj && *obj);
  EXPECT_GE(feed.capacity(), 100000u);
  feed.releaseIfIdle();
  EXPECT_EQ(feed.capacity(), 0u);
  feed.append("{}");
  EXPECT_EQ(**feed.next(), "{}");
  EXPECT_LE(feed.capacity(), JsonFeed::kIdleCapacity);
}

TEST(ProtocolIO, RequestAndResponseEachEndWithNewline) {
  auto [a, b] = socketPair();
  ASSERT_TRUE(writeCmd(*a, Cmd{.op = "kill", .id = "abc"}));
  ASSERT_TRUE(writeResp(*a, Resp{.ok = true, .id = "abc"}));
  a->close();
  std::string all;
  char buf[256];
  for (;;) {
    auto n = b->read(buf, sizeof(buf));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    all.append(buf, *n);
  }
  EXPECT_EQ(all, "{\"op\":\"kill\",\"id\":\"abc\"}\n{\"ok\":true,\"id\":\"abc\"}\n");
}

TEST(SocketPath, RuntimeDirOrHome) {
  TempDir dir;
  std::string runtime = dir.file("run");
  std::string home = dir.file("home");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(runtime.c_str(), dir.file("link").c_str()), 0);
  testing::writeFile(dir.file("plain"), "");
  ScopedEnv homeEnv("HOME", home);

  struct Case {
    std::optional<std::string> runtimeDir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {runtime, runtime + "/quillvex-agent.sock"},
      {dir.file("link"), dir.file("link") + "/quillvex-agent.sock"},
      {dir.file("plain"), home + "/.config/quillvex/agent.sock"},
      {dir.file("missing"), home + "/.config/quillvex/agent.sock"},
      {"", home + "/.config/quillvex/agent.sock"},
      {std::nullopt, home + "/.config/quillvex/agent.sock"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDir);
    auto path = socketPath();
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, c.want) << c.runtimeDir.value_or("(unset)");
  }
}

TEST(SocketPath, NoHome) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env("HOME", home);
    auto path = socketPath();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text(), "cannot determine home directory: $HOME is not defined");
  }
}

TEST(SocketPath, ParentFoldersAreCreatedPrivateAndExistingOnesKeepTheirMode) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
  ASSERT_TRUE(ensureParentDir(dir.file("open/a/b/agent.sock")));
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir.file("open")), 0755u);
  EXPECT_EQ(mode(dir.file("open/a")), 0700u);
  EXPECT_EQ(mode(dir.file("open/a/b")), 0700u);
  EXPECT_TRUE(ensureParentDir(dir.file("open/a/b/agent.sock")));  // already there

  testing::writeFile(dir.file("file"), "");
  auto blocked = ensureParentDir(dir.file("file/x/agent.sock"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("not a directory"), std::string::npos)
      << blocked.error().text();
}

}  // namespace
}  // namespace quillvex::localipc
