// The control server end to end: a real session manager with /bin/sh shells,
// the server on a real socket in a private XDG_RUNTIME_DIR, and clients that
// speak the protocol byte for byte.
#include "localipc/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "localipc/client.h"
#include "localipc/frame_writer.h"
#include "support/testenv.h"

namespace quillvex::localipc {
namespace {

using quillvex::testing::ScopedEnv;
using quillvex::testing::TempDir;
using quillvex::testing::waitUntil;

constexpr std::size_t kScrollback = 256 * 1024;

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : runtime_("XDG_RUNTIME_DIR", dir_.path()) {}

  void SetUp() override {
    server_ = std::make_unique<Server>(mgr_, logger_, [this] { return status_; });
    auto started = server_->Start();
    ASSERT_TRUE(started) << started.error().text();
  }
  void TearDown() override {
    mgr_.CloseAll();
    server_->Close();
  }

  std::string socketPath() const { return dir_.path() + "/quillvex-agent.sock"; }

  // Sends raw bytes as one write, ends the sending direction, and returns
  // everything the server answers until it closes the connection.
  std::string exchange(const std::string& request) {
    auto conn = dialUnix(socketPath());
    EXPECT_TRUE(conn);
    if (!conn) return {};
    EXPECT_TRUE((*conn)->writeAll(request));
    ::shutdown((*conn)->fd(), SHUT_WR);
    std::string all;
    char buf[4096];
    for (;;) {
      auto n = (*conn)->read(buf, sizeof(buf));
      if (!n || *n == 0) return all;
      all.append(buf, *n);
    }
  }

  std::string startShell(const std::string& id = "") {
    std::string sid = id.empty() ? *newSessionID() : id;
    auto s = mgr_.StartSession(sid, "/bin/sh", 0, 0);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return sid;
  }

  // Subscriber ids attached to `sid` right now.
  std::vector<std::string> subscribersOf(const std::string& sid) {
    std::vector<std::string> ids;
    mgr_.RemoveSubscriberBy([&](const std::string& s, const std::string& sub) {
      if (s == sid) ids.push_back(sub);
      return false;
    });
    return ids;
  }

  std::optional<session::SessionInfo> info(const std::string& sid) {
    for (auto& s : mgr_.ListSessions()) {
      if (s.id == sid) return s;
    }
    return std::nullopt;
  }

  // Whether one log line holds all of `needles`.
  bool logged(std::initializer_list<std::string_view> needles) {
    std::lock_guard lock(logMu_);
    for (const auto& l : lines_) {
      if (std::ranges::all_of(needles,
                              [&](std::string_view n) { return l.find(n) != std::string::npos; }))
        return true;
    }
    return false;
  }
  bool logged(std::string_view needle) { return logged({needle}); }

  TempDir dir_;
  ScopedEnv runtime_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
  base::Logger logger_{[this](std::string_view line) {
                         std::lock_guard lock(logMu_);
                         lines_.emplace_back(line);
                       },
                       base::Level::Debug};
  session::Manager mgr_{logger_, kScrollback, std::chrono::days{7}};
  AgentStatus status_{.Status = "reconnecting",
                      .GatewayURL = "wss://gw.example/ws/agent",
                      .HostID = "host-1",
                      .DeviceName = "box",
                      .LastError = "dial tcp: connection refused",
                      .ReconnectAttempt = 2};
  std::unique_ptr<Server> server_;
};

// One attach stream as a client sees it: the connection, its reader and the
// frames it sends.
struct Viewer {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<JsonReader> reader;
  std::unique_ptr<FrameWriter> frames;
  std::string id;

  // The next envelope, parsed; a null value at the end of the stream.
  boost::json::value next() {
    auto text = reader->next();
    if (!text) return nullptr;
    return boost::json::parse(*text);
  }
  // Reads envelopes until `pred` holds for one; false at the end of the stream.
  bool until(const std::function<bool(const boost::json::object&)>& pred) {
    for (;;) {
      auto v = next();
      if (v.is_null()) return false;
      if (pred(v.as_object())) return true;
    }
  }
  // Reads output until it contains `text`.
  bool sees(const std::string& text) {
    std::string out;
    return until([&](const boost::json::object& env) {
      if (env.at("type") != "session.data") return false;
      out += *base::base64Decode(std::string_view(env.at("data").at("data").as_string()));
      return out.find(text) != std::string::npos;
    });
  }
};

Viewer attach(const std::string& idOrPrefix, std::uint16_t cols = 0, std::uint16_t rows = 0) {
  Viewer v;
  auto conn = Dial();
  EXPECT_TRUE(conn) << conn.error().text();
  v.conn = *conn;
  v.reader = std::make_unique<JsonReader>(*v.conn);
  auto id = DoAttach(*v.conn, *v.reader, idOrPrefix, cols, rows);
  EXPECT_TRUE(id) << id.error().text();
  v.id = id.value_or("");
  v.frames = std::make_unique<FrameWriter>(*v.conn, v.id);
  return v;
}

TEST_F(ServerTest, AnswersAndFailureTexts) {
  const std::string a = startShell("abc");
  const std::string b = startShell("abcd");
  struct Case {
    std::string request;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"{\"op\":\"LIST\"}\n", "{\"ok\":false,\"error\":\"unknown op: LIST\"}\n"},
      {"{}", "{\"ok\":false,\"error\":\"unknown op: \"}\n"},
      {"{\"op\":\"kill\"}", "{\"ok\":false,\"error\":\"id required\"}\n"},
      {"{\"op\":\"kill\",\"id\":\"\"}", "{\"ok\":false,\"error\":\"id required\"}\n"},
      {"{\"op\":\"attach\",\"cols\":80,\"rows\":24}", "{\"ok\":false,\"error\":\"id required\"}\n"},
      {"{\"op\":\"attach\",\"id\":\"zz\"}",
       "{\"ok\":false,\"error\":\"no session matching \\\"zz\\\"\"}\n"},
      {"{\"op\":\"kill\",\"id\":\"ab\"}",
       "{\"ok\":false,\"error\":\"ambiguous prefix \\\"ab\\\" (2 matches)\"}\n"},
      // Unreadable requests are closed without a word.
      {"{\"op\":\"list\"", ""},
      {"{\"op\":\"attach\",\"id\":\"abc\",\"cols\":-1,\"rows\":24}", ""},
      {"{\"op\":\"attach\",\"id\":\"abc\",\"cols\":65536,\"rows\":24}", ""},
      {"{\"op\":\"new\",\"rows\":\"24\"}", ""},
      {"[\"list\"]", ""},
      {"not json", ""},
      {"", ""},
      // A second request on the same connection is never read.
      {"{\"op\":\"kill\"}\n{\"op\":\"list\"}\n", "{\"ok\":false,\"error\":\"id required\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;

  // The exact id wins over the longer one that begins with it.
  EXPECT_EQ(*server_->resolveID("abc"), a);
  EXPECT_EQ(*server_->resolveID("abcd"), b);
  EXPECT_EQ(server_->resolveID("ab").error().text(), "ambiguous prefix \"ab\" (2 matches)");
  EXPECT_EQ(server_->resolveID("zz").error().text(), "no session matching \"zz\"");
  EXPECT_EQ(info(a)->subscribers, 0);  // nothing above attached anything
}

TEST_F(ServerTest, ListAndStatus) {
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(exchange("{\"op\":\"status\"}\n"),
            "{\"ok\":true,\"status\":{\"status\":\"reconnecting\",\"gateway_url\":"
            "\"wss://gw.example/ws/agent\",\"host_id\":\"host-1\",\"device_name\":\"box\","
            "\"connected_at\":\"0001-01-01T00:00:00Z\",\"last_error\":\"dial tcp: connection "
            "refused\",\"reconnect_attempt\":2,\"sessions\":0}}\n");

  const std::string first = startShell();
  const std::string second = startShell();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto list = DoList(**conn);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, first);  // oldest first
  EXPECT_EQ((*list)[1].ID, second);
  EXPECT_EQ((*list)[0].Shell, "/bin/sh");
  EXPECT_EQ((*list)[0].Cols, 80);
  EXPECT_EQ((*list)[0].Rows, 24);
  EXPECT_EQ((*list)[0].Subscribers, 0);
  EXPECT_EQ((*list)[0].CreatedAt, info(first)->createdAt);
}

TEST(ServerNoStatus, StatusUnavailable) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  base::Logger logger([](std::string_view) {}, base::Level::Error);
  session::Manager mgr(logger, kScrollback, std::chrono::days{7});
  Server server(mgr, logger, nullptr);
  ASSERT_TRUE(server.Start());
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto status = DoStatus(**conn);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "status unavailable");
}

TEST_F(ServerTest, KillByPrefixAnswersAtOnceWithTheFullID) {
  const std::string sid = startShell();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto killed = DoKill(**conn, sid.substr(0, 6));
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_EQ(*killed, sid);
  EXPECT_TRUE(waitUntil([&] { return !info(sid).has_value(); }));
}

TEST_F(ServerTest, NewStartsASessionAndStreamsIt) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  Viewer v{*conn, std::make_unique<JsonReader>(**conn), nullptr, ""};
  auto id = DoNew(*v.conn, *v.reader, "/bin/sh", 100, 30);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  auto s = info(*id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shell, "/bin/sh");
  EXPECT_EQ(s->cols, 100);
  EXPECT_EQ(s->rows, 30);
  // The server adds the viewer right after its answer.
  EXPECT_TRUE(waitUntil([&] { return subscribersOf(*id) == std::vector<std::string>{"local:1"}; }));
  v.frames = std::make_unique<FrameWriter>(*v.conn, *id);
  v.frames->sendData(std::string_view("echo made-$((6*7))\n"));
  EXPECT_TRUE(v.sees("made-42"));

  // A failed start answers with the manager's own text and leaves nothing.
  auto conn2 = Dial();
  ASSERT_TRUE(conn2);
  JsonReader reader2(**conn2);
  auto bad = DoNew(**conn2, reader2, "/nonexistent/shell", 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text(), "");
  EXPECT_EQ(mgr_.ListSessions().size(), 1u);
}

TEST_F(ServerTest, NewSessionIDs) {
  for (int i = 0; i < 50; ++i) {
    auto id = newSessionID();
    ASSERT_TRUE(id);
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
  }
  EXPECT_NE(*newSessionID(), *newSessionID());
}

TEST_F(ServerTest, AttachByPrefixCarriesTheFullIDAndReplaysScrollback) {
  const std::string sid = startShell();
  {
    Viewer first = attach(sid);
    first.frames->sendData(std::string_view("echo before-$((1+1))\n"));
    ASSERT_TRUE(first.sees("before-2"));
    first.frames->sendDetach();
  }
  ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).empty(); }));

  Viewer v = attach(sid.substr(0, 8));
  EXPECT_EQ(v.id, sid);
  // The first envelope is the replay of the scrollback, under the full id.
  auto replay = v.next();
  ASSERT_TRUE(replay.is_object());
  EXPECT_EQ(replay.at("type").as_string(), "session.data");
  EXPECT_EQ(std::string(replay.at("data").at("session_id").as_string()), sid);
  EXPECT_NE(base::base64Decode(std::string_view(replay.at("data").at("data").as_string()))
                ->find("before-2"),
            std::string::npos);
  // So is live output.
  v.frames->sendData(std::string_view("echo after-$((2+1))\n"));
  std::string out;
  ASSERT_TRUE(v.until([&](const boost::json::object& env) {
    if (env.at("type") != "session.data") return false;
    EXPECT_EQ(std::string(env.at("data").at("session_id").as_string()), sid);
    out += *base::base64Decode(std::string_view(env.at("data").at("data").as_string()));
    return out.find("after-3") != std::string::npos;
  }));
}

TEST_F(ServerTest, RequestAndFirstEnvelopeInOneWrite) {
  const std::string sid = startShell();
  auto conn = dialUnix(socketPath());
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->writeAll("{\"op\":\"attach\",\"id\":\"" + sid +
                                "\",\"cols\":100,\"rows\":30}\n" +
                                "{\"type\":\"session.resize\",\"data\":{\"session_id\":\"ignored\","
                                "\"cols\":90,\"rows\":20}}"));
  Viewer v{*conn, std::make_unique<JsonReader>(**conn), nullptr, sid};
  auto resp = readResp(*v.reader);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->ID, sid);
  // The resize behind the request was read: the terminal takes 90x20.
  ASSERT_TRUE(v.until([&](const boost::json::object& env) {
    return env.at("type") == "session.updated" && env.at("data").at("snapshot").at("cols") == 90 &&
           env.at("data").at("snapshot").at("rows") == 20;
  }));
  auto s = info(sid);
  EXPECT_EQ(s->cols, 90);
  EXPECT_EQ(s->rows, 20);
}

TEST_F(ServerTest, ResizeUpdatesCarryTheSizeAndTheZeroTime) {
  const std::string sid = startShell();
  Viewer v = attach(sid, 0, 0);
  {
    std::lock_guard lock(v.frames->writerMu());
    v.frames->sendResize(132, 43);
  }
  ASSERT_TRUE(v.until([&](const boost::json::object& env) {
    if (env.at("type") != "session.updated") return false;
    EXPECT_EQ(boost::json::serialize(env),
              "{\"type\":\"session.updated\",\"data\":{\"snapshot\":{\"id\":\"" + sid +
                  "\",\"cols\":132,\"rows\":43,\"created_at\":\"0001-01-01T00:00:00Z\","
                  "\"subscribers\":0}}}");
    return true;
  }));
}

TEST_F(ServerTest, StreamEndings) {
  // Detach: the server closes the stream; the session lives on without us.
  {
    const std::string sid = startShell();
    Viewer v = attach(sid);
    EXPECT_TRUE(waitUntil([&] { return subscribersOf(sid).size() == 1; }));
    v.frames->sendDetach();
    EXPECT_FALSE(v.until([](const boost::json::object&) { return false; }));  // to the end
    EXPECT_TRUE(waitUntil([&] { return subscribersOf(sid).empty(); }));
    EXPECT_TRUE(info(sid).has_value());
  }
  // The client going away, or unreadable input: the same.
  for (const std::string ending : {"close", "garbage"}) {
    const std::string sid = startShell();
    Viewer v = attach(sid);
    ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).size() == 1; }));
    if (ending == "close") {
      v.conn->close();
    } else {
      ASSERT_TRUE(
          v.conn->writeAll("{\"type\":\"session.data\",\"data\":{\"data\":5}}"
                           "{\"type\":\"nonsense\"}{\"type\": oops"));
    }
    EXPECT_TRUE(waitUntil([&] { return subscribersOf(sid).empty(); })) << ending;
    EXPECT_TRUE(info(sid).has_value()) << ending;
  }
  // "session.close" kills the session.
  {
    const std::string sid = startShell();
    Viewer v = attach(sid);
    ASSERT_TRUE(v.conn->writeAll("{\"type\":\"session.close\",\"data\":{\"session_id\":\"x\"}}"));
    EXPECT_FALSE(v.until([](const boost::json::object&) { return false; }));
    EXPECT_TRUE(waitUntil([&] { return !info(sid).has_value(); }));
  }
  // The shell ends: "session.closed" with its exit code, then the end.
  {
    const std::string sid = startShell();
    Viewer v = attach(sid);
    v.frames->sendData(std::string_view("exit 3\n"));
    ASSERT_TRUE(
        v.until([](const boost::json::object& env) { return env.at("type") == "session.closed"; }));
    EXPECT_TRUE(v.next().is_null());
  }
}

TEST_F(ServerTest, ConnectionNumbersNameTheViewers) {
  const std::string sid = startShell();
  Viewer first = attach(sid);  // connection 1
  EXPECT_TRUE(waitUntil([&] { return subscribersOf(sid) == std::vector<std::string>{"local:1"}; }));
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n").substr(0, 11), "{\"ok\":true,");  // connection 2
  Viewer third = attach(sid);
  EXPECT_TRUE(waitUntil([&] {
    return subscribersOf(sid) == std::vector<std::string>{"local:1", "local:3"};
  }));
  EXPECT_EQ(info(sid)->subscribers, 2);
}

// A viewer that stops reading loses output after its outbox (256 frames) and
// the socket buffers are full, 100 ms per chunk; the session and another
// viewer of it go on.
TEST_F(ServerTest, SlowViewerIsDroppedWhileAnotherKeepsReceiving) {
  const std::string sid = startShell();
  Viewer stuck = attach(sid);  // connection 1: never read again
  Viewer reader = attach(sid);
  // The other viewer reads all the time, as a live client does.
  std::atomic<std::size_t> got{0};
  std::thread reading([&] {
    reader.until([&](const boost::json::object& env) {
      if (env.at("type") == "session.data") ++got;
      return false;
    });
  });
  reader.frames->sendData(std::string_view("i=0; while :; do i=$((i+1)); echo line-$i; done\n"));
  EXPECT_TRUE(waitUntil(
      [&] {
        return logged(
            {"msg=\"subscriber write error\"", "sub=local:1", "slow subscriber: dropping frame"});
      },
      std::chrono::seconds(60)));
  // Output still reaches the reading viewer after the drops began.
  const std::size_t before = got;
  EXPECT_TRUE(waitUntil([&] { return got >= before + 20; }));
  EXPECT_EQ(info(sid)->subscribers, 2);
  reader.conn->close();
  reading.join();
}

TEST_F(ServerTest, CloseWaitsForOpenStreamsAndRemovesTheSocket) {
  const std::string sid = startShell();
  Viewer v = attach(sid);
  ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).size() == 1; }));
  server_->Close();
  // The stream had ended (the viewer was removed) before Close returned.
  EXPECT_TRUE(subscribersOf(sid).empty());
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
  EXPECT_FALSE(v.until([](const boost::json::object&) { return false; }));
  EXPECT_TRUE(info(sid).has_value());
}

TEST_F(ServerTest, SecondServerIsRefusedAndTheFirstKeepsWorking) {
  Server second(mgr_, logger_, nullptr);
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "agent already running (socket " + socketPath() + " is responsive)");
  second.Close();
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"ok\":true}\n");
}

TEST(ServerStart, StaleSocketIsReplacedAndModesArePrivate) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv home("HOME", dir.path());
  const std::string path = dir.path() + "/.config/quillvex/agent.sock";
  base::Logger logger([](std::string_view) {}, base::Level::Error);
  session::Manager mgr(logger, kScrollback, std::chrono::days{7});

  // The socket is private whatever the umask.
  mode_t old = ::umask(0);
  {
    Server first(mgr, logger, nullptr);
    ASSERT_TRUE(first.Start());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/.config/quillvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path() + "/.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::umask(old);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // A socket file left by an agent that died without closing.
  {
    auto l = Listener::Bind(path);
    ASSERT_TRUE(l);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  Server next(mgr, logger, nullptr);
  auto started = next.Start();
  ASSERT_TRUE(started) << started.error().text();
  auto conn = Dial();
  ASSERT_TRUE(conn) << conn.error().text();
  auto list = DoList(**conn);
  EXPECT_TRUE(list && list->empty());
}

TEST(ServerStart, Failures) {
  TempDir dir;
  base::Logger logger([](std::string_view) {}, base::Level::Error);
  session::Manager mgr(logger, kScrollback, std::chrono::days{7});
  testing::writeFile(dir.file("file"), "");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv home("HOME", dir.file("file"));
    Server s(mgr, logger, nullptr);
    auto started = s.Start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("create ipc dir: ")) << started.error().text();
  }
  {
    // Too long for a socket address.
    std::string deep = dir.path() + "/" + std::string(120, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", deep);
    Server s(mgr, logger, nullptr);
    auto started = s.Start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("listen " + deep + "/quillvex-agent.sock: "))
        << started.error().text();
  }
}

}  // namespace
}  // namespace quillvex::localipc
