// The control server end to end: a real session manager with /bin/sh shells
// on a loop of its own, the server on a real socket in a private
// XDG_RUNTIME_DIR, and clients that speak the protocol byte for byte.
#include "agent/control_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <latch>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/control_requests.h"
#include "agent/instance_lock.h"
#include "agent/saved_server.h"
#include "attach/frame_writer.h"
#include "base/base64.h"
#include "localipc/client.h"
#include "support/control_agent.h"
#include "support/log_capture.h"
#include "support/testenv.h"

namespace quillvex::agent {
namespace {

using localipc::AgentStatus;
using localipc::Cmd;
using localipc::Conn;
using localipc::dial;
using localipc::dialUnix;
using localipc::doAttach;
using localipc::doKill;
using localipc::doList;
using localipc::doNew;
using localipc::doStatus;
using localipc::JsonReader;
using localipc::Listener;
using localipc::readResp;
using localipc::Resp;
using localipc::writeCmd;
using quillvex::testing::LoopThread;
using quillvex::testing::ScopedEnv;
using quillvex::testing::TempDir;
using quillvex::testing::waitUntil;

constexpr std::size_t kScrollback = 256 * 1024;

// The agent's part: a manager and a control server on one loop.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : runtime_("XDG_RUNTIME_DIR", dir_.path()) {}

  void SetUp() override { restartWith({}); }

  // Replaces the server with one under other limits and status source.
  void restartWith(ControlOptions options, std::optional<localipc::StatusFn> status = {}) {
    auto started = agent_.startServer(
        status ? *status : localipc::StatusFn([this] { return status_; }), options);
    ASSERT_TRUE(started) << started.error().text();
  }

  // A second server for the same manager, not started.
  std::unique_ptr<ControlServer> another() {
    return agent_.loop.call([&] {
      return std::make_unique<ControlServer>(agent_.loop.ioc, *agent_.mgr, logger_, nullptr);
    });
  }
  base::Result<> startOnLoop(ControlServer& s) {
    return agent_.loop.call([&] { return s.start(); });
  }
  void closeOnLoop(std::unique_ptr<ControlServer>& s) {
    agent_.loop.call([&] { s.reset(); });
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
    auto s = agent_.loop.call([&] { return agent_.mgr->startSession(sid, "/bin/sh", 0, 0); });
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return sid;
  }

  // Viewer ids attached to `sid` right now.
  std::vector<std::string> subscribersOf(const std::string& sid) {
    return agent_.loop.call([&] {
      auto s = agent_.mgr->getSession(sid);
      return s ? s->viewerIDs() : std::vector<std::string>{};
    });
  }

  std::optional<session::SessionInfo> info(const std::string& sid) {
    return agent_.loop.call([&]() -> std::optional<session::SessionInfo> {
      for (auto& s : agent_.mgr->listSessions()) {
        if (s.id == sid) return s;
      }
      return std::nullopt;
    });
  }

  // Whether one log line holds all of `needles`.
  bool logged(std::initializer_list<std::string_view> needles) {
    for (const auto& l : log_.lines()) {
      if (std::ranges::all_of(needles,
                              [&](std::string_view n) { return l.find(n) != std::string::npos; }))
        return true;
    }
    return false;
  }
  bool logged(std::string_view needle) { return logged({needle}); }
  // The number of log lines that hold all of `needles`.
  std::size_t countLogged(std::initializer_list<std::string_view> needles) {
    return static_cast<std::size_t>(std::ranges::count_if(log_.lines(), [&](const std::string& l) {
      return std::ranges::all_of(
          needles, [&](std::string_view n) { return l.find(n) != std::string::npos; });
    }));
  }
  std::size_t countLogged(std::string_view needle) { return countLogged({needle}); }
  std::string allLogged() { return log_.all(); }

  TempDir dir_;
  ScopedEnv runtime_;
  testing::LogCapture log_;
  base::Logger& logger_ = log_.logger();
  AgentStatus status_{.status = "reconnecting",
                      .gatewayURL = "wss://gw.example/ws/agent",
                      .hostID = "host-1",
                      .deviceName = "box",
                      .lastError = "dial tcp: connection refused",
                      .reconnectAttempt = 2};
  testing::ControlAgent agent_{logger_, kScrollback, std::chrono::days{7}};
};

// One attach stream as a client sees it: the connection, its reader and the
// frames it sends.
struct Viewer {
  std::shared_ptr<Conn> conn;
  std::unique_ptr<JsonReader> reader;
  std::unique_ptr<attach::FrameWriter> frames;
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

std::string outputOf(const boost::json::object& env) {
  return *base::base64Decode(std::string_view(env.at("data").at("data").as_string()));
}

Viewer attach(const std::string& idOrPrefix, std::uint16_t cols = 0, std::uint16_t rows = 0) {
  Viewer v;
  auto conn = dial();
  EXPECT_TRUE(conn) << conn.error().text();
  v.conn = *conn;
  v.reader = std::make_unique<JsonReader>(*v.conn);
  auto id = localipc::doAttach(*v.conn, *v.reader, idOrPrefix, cols, rows);
  EXPECT_TRUE(id) << id.error().text();
  v.id = id.value_or("");
  v.frames = std::make_unique<attach::FrameWriter>(*v.conn, v.id);
  return v;
}

// Sends `data`, then `fill` over and over until `total` bytes have gone or
// the peer has stopped taking them; the bytes that went.
std::size_t sendUntilRefused(Conn& conn, const std::string& data, std::size_t total) {
  if (!conn.writeAll(data)) return 0;
  const std::string fill(64 * 1024, 'a');
  std::size_t sent = data.size();
  while (sent < total) {
    if (!conn.writeAll(fill)) break;
    sent += fill.size();
  }
  return sent;
}

// The number of threads of this process.
long threadCount() {
  std::istringstream status(testing::readFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stol(line.substr(8));
  }
  return -1;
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
  auto resolve = [&](const std::string& q) {
    return agent_.loop.call([&] { return resolveID(*agent_.mgr, q); });
  };
  EXPECT_EQ(*resolve("abc"), a);
  EXPECT_EQ(*resolve("abcd"), b);
  EXPECT_EQ(resolve("ab").error().text(), "ambiguous prefix \"ab\" (2 matches)");
  EXPECT_EQ(resolve("zz").error().text(), "no session matching \"zz\"");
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
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto list = doList(**conn);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, first);  // oldest first
  EXPECT_EQ((*list)[1].id, second);
  EXPECT_EQ((*list)[0].shell, "/bin/sh");
  EXPECT_EQ((*list)[0].cols, 80);
  EXPECT_EQ((*list)[0].rows, 24);
  EXPECT_EQ((*list)[0].subscribers, 0);
  EXPECT_EQ((*list)[0].createdAt, info(first)->createdAt);
}

TEST_F(ServerTest, StatusUnavailable) {
  restartWith({}, localipc::StatusFn{});
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto status = doStatus(**conn);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(), "status unavailable");
}

// A request that fails to get memory (here the status source throws) costs
// that connection only: it is closed unanswered and the server serves on.
TEST_F(ServerTest, AnExceptionWhileServingEndsOneConnection) {
  restartWith({}, []() -> AgentStatus { throw std::bad_alloc(); });
  for (int i = 0; i < 3; ++i) {
    auto conn = dial();
    ASSERT_TRUE(conn);
    auto status = doStatus(**conn);
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::is(status.error(), localipc::kEOF)) << status.error().text();
  }
  auto conn = dial();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(doList(**conn));
  EXPECT_EQ(countLogged("msg=\"ipc connection error\""), 3u) << allLogged();
  EXPECT_TRUE(logged("level=WARN msg=\"ipc connection error\" conn=1 error=")) << allLogged();
}

TEST_F(ServerTest, KillByPrefixAnswersAtOnceWithTheFullID) {
  const std::string sid = startShell();
  auto conn = dial();
  ASSERT_TRUE(conn);
  auto killed = doKill(**conn, sid.substr(0, 6));
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_EQ(*killed, sid);
  EXPECT_TRUE(waitUntil([&] { return !info(sid).has_value(); }));
}

TEST_F(ServerTest, NewStartsASessionAndStreamsIt) {
  auto conn = dial();
  ASSERT_TRUE(conn);
  Viewer v{*conn, std::make_unique<JsonReader>(**conn), nullptr, ""};
  auto id = doNew(*v.conn, *v.reader, "/bin/sh", 100, 30);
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
  v.frames = std::make_unique<attach::FrameWriter>(*v.conn, *id);
  v.frames->sendData(std::string_view("echo made-$((6*7))\n"));
  EXPECT_TRUE(v.sees("made-42"));

  // A failed start answers with the manager's own text and leaves nothing.
  auto conn2 = dial();
  ASSERT_TRUE(conn2);
  JsonReader reader2(**conn2);
  auto bad = doNew(**conn2, reader2, "/nonexistent/shell", 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text(), "");
  EXPECT_EQ(agent_.loop.call([&] { return agent_.mgr->size(); }), 1u);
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
  EXPECT_EQ(resp->id, sid);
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
  v.frames->sendResize(132, 43);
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

// The numbers of the whole lines of output that read "n<digits>." (as
// `seq -f n%07g.` prints them), in the order received: a line cut short by
// a jump is left out. The shell's prompt may stand before the first: the
// command was typed before the shell printed it. Other lines count as 0.
std::vector<long> numberLines(const std::string& out) {
  std::vector<long> nums;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = out.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("# ") || line.starts_with("$ ")) line.erase(0, 2);
    if (line.size() < 3 || line.front() != 'n' || line.back() != '.') continue;
    const std::string digits = line.substr(1, line.size() - 2);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    nums.push_back(std::stol(digits));
  }
  return nums;
}

// The places where the numbers do not go on one by one. A jump of the
// viewer's cursor makes one, or two when it splices two lines into one.
std::size_t breaks(const std::vector<long>& nums) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < nums.size(); ++i) n += nums[i] != nums[i - 1] + 1;
  return n;
}

// A viewer that stops reading while the session prints holds up neither the
// session nor another viewer: the output goes on at full speed (the flood
// ends long before the stuck viewer's write deadline), and the stuck viewer
// is closed only once it has taken nothing for that deadline.
TEST_F(ServerTest, StuckViewerIsClosedAtTheWriteDeadlineAndHoldsNobodyUp) {
  constexpr auto kDeadline = std::chrono::seconds(8);
  restartWith({.writeTimeout = kDeadline});
  const std::string sid = startShell();
  Viewer stuck = attach(sid);  // connection 1: never read
  Viewer fast = attach(sid);
  ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).size() == 2; }));
  const auto floodStart = std::chrono::steady_clock::now();
  fast.frames->sendData(std::string_view("seq -f n%07g. 1 300000; echo flood-$((1+1))-done\n"));
  std::string out;
  ASSERT_TRUE(fast.until([&](const boost::json::object& env) {
    if (env.at("type") != "session.data") return false;
    out += outputOf(env);
    return out.find("flood-2-done") != std::string::npos;
  }));
  const auto floodTime = std::chrono::steady_clock::now() - floodStart;
  // The stuck viewer is still there: the flood did not wait for it.
  EXPECT_EQ(subscribersOf(sid).size(), 2u)
      << "flood took " << std::chrono::duration_cast<std::chrono::milliseconds>(floodTime).count()
      << " ms";
  EXPECT_LT(floodTime, kDeadline);
  const auto nums = numberLines(out);
  ASSERT_FALSE(nums.empty());
  EXPECT_EQ(nums.back(), 300000);
  EXPECT_LE(breaks(nums),
            2 * countLogged({"msg=\"viewer fell behind the scrollback\"", "viewer=local:2"}));

  // Then the stuck one goes, at its deadline and not before.
  ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid) == std::vector<std::string>{"local:2"}; },
                        std::chrono::seconds(60)));
  EXPECT_GE(std::chrono::steady_clock::now() - floodStart, kDeadline);
  EXPECT_TRUE(logged({"msg=\"ipc write timeout\"", "conn=1"})) << allLogged();
  EXPECT_TRUE(testing::readUntilClosed(stuck.conn->fd()));
  // The session and the other viewer go on.
  fast.frames->sendData(std::string_view("echo after-$((2+3))\n"));
  EXPECT_TRUE(fast.sees("after-5"));
}

// A viewer that reads slowly but steadily is never closed: it gets the
// output in order, and whatever the scrollback no longer held when it came
// to it is skipped and counted.
TEST_F(ServerTest, SlowViewerIsNeverClosedAndSkipsOnlyCountedOutput) {
  restartWith({.writeTimeout = std::chrono::milliseconds(1000)});
  const std::string sid = startShell();
  Viewer slow = attach(sid);
  slow.frames->sendData(std::string_view("seq -f n%07g. 1 400000; echo slow-$((2+2))-done\n"));
  // Reads 4 KiB every 2 ms, far slower than the shell prints.
  localipc::JsonFeed feed;
  std::string out;
  bool done = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buf[4096];
  while (!done && std::chrono::steady_clock::now() < giveUp) {
    const ssize_t n = ::recv(slow.conn->fd(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the slow viewer was closed";
    feed.append(std::string_view(buf, static_cast<std::size_t>(n)));
    for (;;) {
      auto obj = feed.next();
      ASSERT_TRUE(obj) << obj.error().text();
      if (!*obj) break;
      auto env = boost::json::parse(**obj).as_object();
      if (env.at("type") != "session.data") continue;
      out += outputOf(env);
    }
    done = out.find("slow-4-done") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(subscribersOf(sid), std::vector<std::string>{"local:1"});
  EXPECT_FALSE(logged("msg=\"ipc write timeout\""));
  const auto nums = numberLines(out);
  ASSERT_FALSE(nums.empty());
  EXPECT_EQ(nums.back(), 400000);
  // It fell behind, skipped, and said so; the output is in order but where
  // it jumped.
  EXPECT_LT(nums.size(), 400000u);
  const std::size_t jumps = countLogged(
      {"msg=\"viewer fell behind the scrollback\"", "viewer=local:1", "bytes_skipped="});
  EXPECT_GT(jumps, 0u);
  EXPECT_LE(breaks(nums), 2 * jumps);
}

// Viewers that attach while output flows each get, from the replay on, every
// byte exactly once and in order.
TEST_F(ServerTest, ReplayThenLiveIsExactlyOnce) {
  const std::string sid = startShell();
  {
    Viewer starter = attach(sid);
    starter.frames->sendData(std::string_view(
        "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); echo n$i.; done; echo count-$((5*5))\n"));
    starter.frames->sendDetach();
    ASSERT_FALSE(starter.until([](const boost::json::object&) { return false; }));
  }
  std::vector<Viewer> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.push_back(attach(sid));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // spread the attaches
  }
  for (auto& v : viewers) {
    std::string out;
    ASSERT_TRUE(v.until([&](const boost::json::object& env) {
      if (env.at("type") != "session.data") return false;
      out += outputOf(env);
      return out.find("count-25") != std::string::npos;
    }));
    const auto nums = numberLines(out);
    ASSERT_EQ(nums.size(), 20000u) << v.id;
    EXPECT_EQ(nums.front(), 1);
    EXPECT_EQ(breaks(nums), 0u);
  }
}

// Handing over, as after a failed exec: pause() stops everything in place
// (a request that comes meanwhile waits in the backlog), save() writes down
// the socket, the lock and each attach stream, resume() carries on.
TEST_F(ServerTest, PauseSaveAndResumeInPlace) {
  const std::string sid = startShell();
  Viewer v = attach(sid);  // connection 1
  v.frames->sendData(std::string_view("echo first-$((1+1))\n"));
  ASSERT_TRUE(v.sees("first-2"));
  agent_.loop.call([&] {
    agent_.server->pause();
    agent_.mgr->pause();
  });
  auto waiting = dialUnix(socketPath());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(writeCmd(**waiting, Cmd{.op = "list"}));
  const SavedServer saved = agent_.loop.call([&] { return agent_.server->save(); });
  EXPECT_GT(saved.listener, 2);
  EXPECT_GT(saved.lock, 2);
  EXPECT_EQ(saved.lastConn, 1);
  ASSERT_EQ(saved.viewers.size(), 1u);
  EXPECT_EQ(saved.viewers[0].conn, 1);
  EXPECT_EQ(saved.viewers[0].session, sid);
  EXPECT_GT(saved.viewers[0].fd, 2);
  ASSERT_TRUE(saved.viewers[0].cursor);
  EXPECT_EQ(*saved.viewers[0].cursor,
            agent_.loop.call([&] { return agent_.mgr->getSession(sid)->scrollback().end(); }));
  // Nothing is answered while paused.
  pollfd p{(*waiting)->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 200), 0);

  agent_.loop.call([&] {
    agent_.mgr->resume();
    agent_.server->resume();
  });
  auto answer = testing::readUntilClosed((*waiting)->fd());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->substr(0, 10), "{\"ok\":true");
  v.frames->sendData(std::string_view("echo second-$((1+2))\n"));
  EXPECT_TRUE(v.sees("second-3"));
  EXPECT_EQ(subscribersOf(sid), std::vector<std::string>{"local:1"});
}

// The next image's server carries on from the record: the listening socket,
// the lock and the attach streams; each stream gets the rest of its frame
// first, then the output after its cursor and nothing before it, and what it
// had typed is acted on. A stream whose session is gone is closed.
TEST_F(ServerTest, StartFromARecordCarriesTheStreamsOn) {
  const std::string sid = startShell();
  {
    Viewer first = attach(sid);
    first.frames->sendData(std::string_view("echo before-$((0+1))\n"));
    ASSERT_TRUE(first.sees("before-1"));
    first.frames->sendDetach();
  }
  ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).empty(); }));
  agent_.loop.call([&] { agent_.server.reset(); });
  const std::uint64_t cursor =
      agent_.loop.call([&] { return agent_.mgr->getSession(sid)->scrollback().end(); });
  const std::string later = "echo after-$((1+1))\n";
  agent_.loop.call([&] {
    agent_.mgr->getSession(sid)->write(
        {reinterpret_cast<const std::uint8_t*>(later.data()), later.size()});
  });

  // The record an earlier image would have written.
  auto lock = lockInstance(lockPathFor(socketPath()));
  ASSERT_TRUE(lock && *lock);
  auto listener = Listener::bind(socketPath());
  ASSERT_TRUE(listener);
  ASSERT_TRUE((*listener)->listen());
  int kept[2], orphan[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, kept), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, orphan), 0);
  const std::string partial = R"(ta":"aGVsbG8="}})";
  SavedServer saved{
      .listener = (*listener)->release().release(),
      .lock = lock->release(),
      .lastConn = 9,
      .viewers = {
          SavedViewer{
              .fd = kept[0],
              .conn = 4,
              .session = sid,
              .cursor = cursor,
              .input = R"({"type":"session.data","data":{"session_id":")" + sid + R"(","data":")" +
                       base::base64Encode(std::string_view("echo typed-$((3*3))\n")) + "\"}}",
              .output = partial},
          SavedViewer{.fd = orphan[0], .conn = 5, .session = "gone"}}};
  Conn client(kept[1]);
  Conn orphanClient(orphan[1]);
  auto started = agent_.loop.call([&] {
    agent_.server = std::make_unique<ControlServer>(agent_.loop.ioc, *agent_.mgr, logger_, nullptr);
    return agent_.server->start(std::move(saved));
  });
  ASSERT_TRUE(started) << started.error().text();

  char head[64] = {};
  ASSERT_TRUE(client.read(head, partial.size()));
  EXPECT_EQ(std::string(head, partial.size()), partial);
  Viewer v{std::shared_ptr<Conn>(&client, [](Conn*) {}), nullptr, nullptr, sid};
  v.reader = std::make_unique<JsonReader>(*v.conn);
  std::string out;
  ASSERT_TRUE(v.until([&](const boost::json::object& env) {
    if (env.at("type") != "session.data") return false;
    out += outputOf(env);
    return out.find("after-2") != std::string::npos && out.find("typed-9") != std::string::npos;
  }));
  EXPECT_EQ(out.find("before-1"), std::string::npos) << out;
  EXPECT_EQ(subscribersOf(sid), std::vector<std::string>{"local:4"});
  EXPECT_TRUE(testing::readUntilClosed(orphanClient.fd()));
  EXPECT_TRUE(logged({"msg=\"ipc viewer not taken over\"", "conn=5", "session_id=gone"}));
  // The socket serves on, and numbers go on from the record's.
  Viewer next = attach(sid);
  EXPECT_TRUE(waitUntil([&] {
    return subscribersOf(sid) == std::vector<std::string>{"local:10", "local:4"};
  }));
}

TEST_F(ServerTest, CloseWaitsForOpenStreamsAndRemovesTheSocket) {
  const std::string sid = startShell();
  Viewer v = attach(sid);
  ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).size() == 1; }));
  agent_.loop.call([&] { agent_.server->close(); });
  // The stream had ended (the viewer was removed) before Close returned.
  EXPECT_TRUE(subscribersOf(sid).empty());
  EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
  EXPECT_FALSE(v.until([](const boost::json::object&) { return false; }));
  EXPECT_TRUE(info(sid).has_value());
}

// The agent's stop ends the sessions, then closes the server in the same
// step: each viewer still gets "session.closed" with the exit code before its
// connection ends.
TEST_F(ServerTest, StoppingTellsViewersTheSessionsEnd) {
  const std::string sid = startShell();
  Viewer v = attach(sid);
  v.frames->sendData(std::string_view("echo up-$((2*3))\n"));
  ASSERT_TRUE(v.sees("up-6"));
  agent_.loop.call([&] {
    agent_.mgr->shutdown();
    agent_.server->close();
  });
  std::vector<std::string> frames;
  for (auto env = v.next(); !env.is_null(); env = v.next()) {
    frames.push_back(boost::json::serialize(env));
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(),
            R"({"type":"session.closed","data":{"session_id":")" + sid + R"(","exit_code":-1}})");
}

TEST_F(ServerTest, SecondServerIsRefusedAndTheFirstKeepsWorking) {
  auto second = another();
  auto started = startOnLoop(*second);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "agent already running (socket " + socketPath() + " is responsive)");
  closeOnLoop(second);
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"ok\":true}\n");
}

// A request or a viewer's frame past its cap ends its connection with a
// warning as soon as the cap is passed: the sender cannot make the agent
// hold its bytes. A request at the cap is still served.
TEST_F(ServerTest, OversizeRequestsAndFramesAreCut) {
  constexpr std::size_t kFlood = 16 << 20;
  {
    // The largest request still read: 64 KiB with its newline.
    const std::string head = "{\"op\":\"list\",\"pad\":\"";
    const std::string atCap = head + std::string(64 * 1024 - head.size() - 3, 'p') + "\"}\n";
    ASSERT_EQ(atCap.size(), 64u * 1024);
    EXPECT_EQ(exchange(atCap), "{\"ok\":true}\n");
    EXPECT_EQ(exchange(head + std::string(64 * 1024, 'p') + "\"}\n"), "");
    EXPECT_TRUE(waitUntil([&] { return logged({"level=WARN", "msg=\"ipc request too large\""}); }));
  }
  {
    auto conn = dialUnix(socketPath());
    ASSERT_TRUE(conn);
    EXPECT_LT(sendUntilRefused(**conn, "{\"op\":\"", kFlood), kFlood);
    EXPECT_TRUE(testing::readUntilClosed((*conn)->fd()));
    EXPECT_EQ(countLogged("msg=\"ipc request too large\""), 2u);
    EXPECT_TRUE(logged({"msg=\"ipc request too large\"", "conn=", "limit=65536"}));
  }
  {
    const std::string sid = startShell();
    Viewer v = attach(sid);
    ASSERT_TRUE(waitUntil([&] { return subscribersOf(sid).size() == 1; }));
    // A frame just under 1 MiB is still taken: the size report behind it is
    // read and answered.
    v.frames->sendData(std::string_view(std::string(700 * 1024, 'k')));  // ~933 KiB in Base64
    v.frames->sendResize(101, 31);
    ASSERT_TRUE(v.until([](const boost::json::object& env) {
      return env.at("type") == "session.updated" && env.at("data").at("snapshot").at("cols") == 101;
    }));
    EXPECT_LT(sendUntilRefused(*v.conn, R"({"type":"session.data","data":{"data":")", kFlood),
              kFlood);
    EXPECT_TRUE(testing::readUntilClosed(v.conn->fd()));
    EXPECT_TRUE(waitUntil([&] { return subscribersOf(sid).empty(); }));
    EXPECT_TRUE(info(sid).has_value());
    EXPECT_TRUE(
        logged({"level=WARN", "msg=\"ipc frame too large\"", "sub=local:", "limit=1048576"}));
  }
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n").substr(0, 10), "{\"ok\":true");
}

// A connection that has not sent its whole request by the deadline is
// closed, silent or half-way; a viewer may stay silent as long as it likes.
TEST_F(ServerTest, RequestDeadline) {
  restartWith({.requestTimeout = std::chrono::milliseconds(200)});
  const std::string sid = startShell();
  Viewer v = attach(sid);
  for (const std::string sent : {"", "{\"op\":\"li"}) {
    auto conn = dialUnix(socketPath());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->writeAll(sent));
    auto answer = testing::readUntilClosed((*conn)->fd());
    ASSERT_TRUE(answer) << "still open with " << sent;
    EXPECT_EQ(*answer, "");
  }
  // Both closings came well after the viewer's request deadline would have.
  v.frames->sendData(std::string_view("echo still-$((40+2))\n"));
  EXPECT_TRUE(v.sees("still-42"));
  EXPECT_EQ(subscribersOf(sid).size(), 1u);
}

// A response its client does not read is given up at the write deadline;
// the connection is closed and the server serves on.
TEST_F(ServerTest, ResponseWriteDeadline) {
  restartWith({.writeTimeout = std::chrono::milliseconds(200)});
  const std::string huge(8 << 20, 'e');  // far more than the socket buffers hold
  agent_.loop.call([&] { status_.lastError = huge; });
  auto conn = dialUnix(socketPath());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(writeCmd(**conn, Cmd{.op = "status"}));
  ASSERT_TRUE(waitUntil([&] { return logged("msg=\"ipc write timeout\""); }));
  auto got = testing::readUntilClosed((*conn)->fd());
  ASSERT_TRUE(got);
  EXPECT_LT(got->size(), huge.size());
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"ok\":true}\n");
}

// A viewer that goes away before its answer is written leaves no size
// behind: the terminal follows the viewers that came.
TEST_F(ServerTest, AViewerGoneBeforeItsAnswerLeavesNoSizeBehind) {
  const std::string sid = startShell();
  for (int i = 0; i < 20; ++i) {
    auto conn = dialUnix(socketPath());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(writeCmd(**conn, Cmd{.op = "attach", .id = sid, .cols = 50, .rows = 10}));
  }  // each closed right after its request
  Viewer v = attach(sid, 100, 30);
  EXPECT_TRUE(waitUntil([&] {
    auto s = info(sid);
    return s && s->cols == 100 && s->rows == 30;
  })) << info(sid)->cols
      << "x" << info(sid)->rows;
}

// Even through a socket opened to everyone by mistake, another user's
// connection is closed unanswered, with a warning naming that user.
TEST_F(ServerTest, AnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath().c_str(), 0777), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string path = socketPath();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0)
      ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    const char req[] = "{\"op\":\"list\"}\n";
    (void)!::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);  // may find the connection closed
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      (void)!::write(out[1], buf, static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not connect as nobody";
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(waitUntil([&] {
    return logged({"level=WARN", "msg=\"ipc peer refused\"", "uid=65534", "pid="});
  }));
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"ok\":true}\n");
}

// Idle connections cost the server no thread.
TEST_F(ServerTest, ThreadsDoNotGrowWithIdleConnections) {
  constexpr int kIdle = 1000;
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlimit saved = lim;
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kIdle);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * kIdle + 100) GTEST_SKIP() << "open-file limit " << lim.rlim_cur;
  const long before = threadCount();
  std::vector<std::shared_ptr<Conn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto conn = dialUnix(socketPath());
    ASSERT_TRUE(conn) << i << ": " << conn.error().text();
    idle.push_back(*conn);
  }
  // Connections are accepted in order: once this one is answered, every
  // idle one has been taken.
  EXPECT_EQ(exchange("{\"op\":\"list\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(threadCount(), before);
  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// Accept fails while the process has no descriptor to spare; the server says
// so once, keeps trying, and serves as soon as descriptors are free again.
TEST_F(ServerTest, AcceptFailureForWantOfDescriptorsPasses) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of this build test each virtual call
  // with a pipe of their own; with no descriptor free they report every
  // call (the loop's included) as made on a broken object.
  GTEST_SKIP() << "needs free descriptors in a build with the undefined-behaviour checks";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath().c_str(), socketPath().size());
  // While no descriptor is free this thread touches no polymorphic object
  // (the fixture included): a sanitizer build checks such calls with a
  // descriptor of its own.
  auto warned = [log = &log_] {
    return std::ranges::any_of(log->lines(), [](const std::string& l) {
      return l.find("level=WARN msg=\"ipc accept error\"") != std::string::npos;
    });
  };
  std::vector<int> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Take every free descriptor number up to the highest in use, then allow
  // none beyond: the next accept has nowhere to go.
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  std::vector<int> fillers;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd > highest) break;
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(fillers.back()) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};

  int connected = 0;
  for (int fd : clients) {
    connected += ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  const bool sawWarning = waitUntil(warned);
  // Let the loop retry a few times while nothing is free: each retry that
  // fails again must stay silent. (Fewer retries only make this weaker.)
  if (sawWarning) std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // Room comes back in one step: freed one descriptor at a time, the loop
  // could take one connection between two closes and start a new burst.
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : clients) ::close(fd);
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(connected, 20);
  ASSERT_TRUE(sawWarning);

  // Served again without a restart.
  auto conn = dialUnix(socketPath());
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(writeCmd(**conn, Cmd{.op = "list"}));
  auto answer = testing::readUntilClosed((*conn)->fd());
  ASSERT_TRUE(answer) << "no answer after the descriptors came back";
  EXPECT_EQ(*answer, "{\"ok\":true}\n");
  EXPECT_EQ(countLogged("msg=\"ipc accept error\""), 1u);
  EXPECT_TRUE(logged({"msg=\"ipc accept error\"", "too many open files"})) << allLogged();
}

// The server closes (and goes away) while sessions keep writing to their
// viewers: the sessions' later output must do no harm.
TEST_F(ServerTest, ClosingWhileSessionsWriteToViewers) {
  for (int round = 0; round < 5; ++round) {
    const std::string sid = startShell();
    Viewer v = attach(sid);
    std::atomic<std::size_t> frames{0};
    std::thread reading([&] {
      v.until([&](const boost::json::object&) {
        ++frames;
        return false;
      });
    });
    v.frames->sendData(std::string_view("while :; do echo flood; done\n"));
    ASSERT_TRUE(waitUntil([&] { return frames > 50; }));
    agent_.loop.call([&] { agent_.server.reset(); });
    reading.join();  // the stream has ended
    const std::size_t at = frames;
    EXPECT_TRUE(info(sid).has_value());
    EXPECT_TRUE(subscribersOf(sid).empty());
    agent_.loop.call([&] { agent_.mgr->close(sid); });
    EXPECT_TRUE(waitUntil([&] { return !info(sid).has_value(); }));
    EXPECT_EQ(frames, at);
    restartWith({});
  }
}

// Two agents started at the same instant, each on its own loop: one runs,
// the other is refused.
TEST_F(ServerTest, SecondServerStartedAtTheSameInstantIsRefused) {
  agent_.loop.call([&] { agent_.server->close(); });
  const std::string running = "agent already running (socket " + socketPath() + " is responsive)";
  struct Agent {
    LoopThread loop;
    std::unique_ptr<session::Manager> mgr;
    std::unique_ptr<ControlServer> server;
    base::Result<> started;
    explicit Agent(base::Logger& logger) {
      loop.call([&] {
        mgr =
            std::make_unique<session::Manager>(loop.ioc, logger, kScrollback, std::chrono::days{7});
        server = std::make_unique<ControlServer>(loop.ioc, *mgr, logger, nullptr);
      });
    }
    ~Agent() {
      loop.call([&] {
        server.reset();
        mgr.reset();
      });
    }
  };
  for (int round = 0; round < 50; ++round) {
    Agent a(logger_), b(logger_);
    std::latch go(2);
    std::thread ta([&] {
      go.arrive_and_wait();
      a.started = a.loop.call([&] { return a.server->start(); });
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      b.started = b.loop.call([&] { return b.server->start(); });
    });
    ta.join();
    tb.join();
    ASSERT_NE(a.started.has_value(), b.started.has_value()) << "round " << round;
    const auto& lost = a.started ? b.started : a.started;
    EXPECT_EQ(lost.error().text(), running);
    // The one that runs is the one that answers.
    auto conn = dial();
    ASSERT_TRUE(conn) << conn.error().text();
    auto list = doList(**conn);
    EXPECT_TRUE(list) << "round " << round;
  }
  // The lock file stays behind, private.
  struct stat st {};
  ASSERT_EQ(::stat((socketPath() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// An agent of a build without the lock still answering on the socket keeps
// it.
TEST_F(ServerTest, AnAgentWithoutTheLockKeepsItsSocket) {
  agent_.loop.call([&] { agent_.server->close(); });
  auto old = Listener::bind(socketPath());
  ASSERT_TRUE(old);
  ASSERT_TRUE((*old)->listen());
  auto next = another();
  auto started = startOnLoop(*next);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "agent already running (socket " + socketPath() + " is responsive)");
  EXPECT_TRUE(dialUnix(socketPath()));
  closeOnLoop(next);
}

TEST_F(ServerTest, StaleSocketIsReplacedAndModesArePrivate) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv home("HOME", dir.path());
  const std::string path = dir.path() + "/.config/quillvex/agent.sock";

  // The socket is private whatever the umask.
  mode_t old = ::umask(0);
  {
    auto first = another();
    ASSERT_TRUE(startOnLoop(*first));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/.config/quillvex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((dir.path() + "/.config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    closeOnLoop(first);
  }
  ::umask(old);
  EXPECT_NE(::access(path.c_str(), F_OK), 0);

  // A socket file left by an agent that died without closing.
  {
    auto l = Listener::bind(path);
    ASSERT_TRUE(l);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  auto next = another();
  auto started = startOnLoop(*next);
  ASSERT_TRUE(started) << started.error().text();
  auto conn = dial();
  ASSERT_TRUE(conn) << conn.error().text();
  auto list = doList(**conn);
  EXPECT_TRUE(list && list->empty());
  closeOnLoop(next);
}

TEST_F(ServerTest, StartFailures) {
  TempDir dir;
  testing::writeFile(dir.file("file"), "");
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv home("HOME", dir.file("file"));
    auto s = another();
    auto started = startOnLoop(*s);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("create ipc dir: ")) << started.error().text();
    closeOnLoop(s);
  }
  {
    // Too long for a socket address.
    std::string deep = dir.path() + "/" + std::string(120, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", deep);
    auto s = another();
    auto started = startOnLoop(*s);
    closeOnLoop(s);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().text().starts_with("listen " + deep + "/quillvex-agent.sock: "))
        << started.error().text();
  }
}

}  // namespace
}  // namespace quillvex::agent
