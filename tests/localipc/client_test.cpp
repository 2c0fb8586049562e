// The client calls against a scripted agent on a real Unix socket: what they
// send, and what they make of each kind of answer.
#include "localipc/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/accepting_listener.h"
#include "support/testenv.h"

namespace quillvex::localipc {
namespace {

using quillvex::testing::ScopedEnv;
using quillvex::testing::TempDir;

// A one-connection stand-in for the agent: listens at the socket path of a
// private XDG_RUNTIME_DIR, reads one request line, records it, writes `answer`
// and closes or, with `stall`, holds the connection until the client ends it.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::string answer, bool stall = false)
      : env_("XDG_RUNTIME_DIR", dir_.path()) {
    path_ = *socketPath();
    auto l = testing::AcceptingListener::bind(path_);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    EXPECT_TRUE(listener_->listen());
    thread_ = std::thread([this, stall, answer = std::move(answer)] {
      auto conn = listener_->accept();
      if (!conn) return;
      char c;
      while (request_.empty() || request_.back() != '\n') {
        auto n = (*conn)->read(&c, 1);
        if (!n || *n == 0) break;
        request_ += c;
      }
      (void)(*conn)->writeAll(answer);
      while (stall) {
        auto n = (*conn)->read(&c, 1);
        if (!n || *n == 0) break;
      }
      (*conn)->close();
    });
  }
  const std::string& path() const { return path_; }
  ~ScriptedAgent() {
    listener_->wake();
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the agent has answered and closed; returns the request line.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string path_;
  std::unique_ptr<testing::AcceptingListener> listener_;
  std::thread thread_;
  std::string request_;
};

TEST(Dial, NoAgentIsRecognisedThroughTheWrapping) {
  TempDir dir;
  ScopedEnv env("XDG_RUNTIME_DIR", dir.path());
  const std::string path = dir.path() + "/quillvex-agent.sock";

  // No socket file at all.
  auto conn = dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "agent is not running (socket " + path + ")");
  EXPECT_TRUE(base::is(conn.error(), kAgentNotRunning));

  // A socket file that nobody listens on (left by a killed agent).
  {
    auto l = Listener::bind(path);
    ASSERT_TRUE(l);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  conn = dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "agent is not running (socket " + path + ")");
  EXPECT_TRUE(base::is(conn.error(), kAgentNotRunning));
}

TEST(Dial, OtherFailuresPassUnchanged) {
  TempDir dir;
  testing::writeFile(dir.file("home"), "");  // HOME is a file: "not a directory"
  ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv home("HOME", dir.file("home"));
  auto conn = dial();
  ASSERT_FALSE(conn);
  EXPECT_FALSE(base::is(conn.error(), kAgentNotRunning));
  EXPECT_EQ(conn.error().text(), "dial unix " + dir.file("home") +
                                     "/.config/quillvex/agent.sock: connect: not a directory");

  ScopedEnv noHome("HOME", std::nullopt);
  conn = dial();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "cannot determine home directory: $HOME is not defined");
}

TEST(ClientCalls, RequestsAsWritten) {
  struct Case {
    std::string name;
    std::function<void(Conn&, JsonReader&)> call;
    std::string wantRequest;
  };
  const std::vector<Case> cases = {
      {"status", [](Conn& c, JsonReader&) { (void)doStatus(c); }, "{\"op\":\"status\"}\n"},
      {"list", [](Conn& c, JsonReader&) { (void)doList(c); }, "{\"op\":\"list\"}\n"},
      {"kill", [](Conn& c, JsonReader&) { (void)doKill(c, "0f3c"); },
       "{\"op\":\"kill\",\"id\":\"0f3c\"}\n"},
      {"new with defaults", [](Conn& c, JsonReader& r) { (void)doNew(c, r, "", 0, 0); },
       "{\"op\":\"new\"}\n"},
      {"new", [](Conn& c, JsonReader& r) { (void)doNew(c, r, "/bin/zsh", 100, 0); },
       "{\"op\":\"new\",\"shell\":\"/bin/zsh\",\"cols\":100}\n"},
      {"attach", [](Conn& c, JsonReader& r) { (void)doAttach(c, r, "ab", 80, 24); },
       "{\"op\":\"attach\",\"id\":\"ab\",\"cols\":80,\"rows\":24}\n"},
  };
  for (const auto& c : cases) {
    ScriptedAgent agent("{\"ok\":true}\n");
    auto conn = dial();
    ASSERT_TRUE(conn) << conn.error().text();
    JsonReader reader(**conn);
    c.call(**conn, reader);
    EXPECT_EQ(agent.request(), c.wantRequest) << c.name;
  }
}

TEST(ClientCalls, Answers) {
  {
    ScriptedAgent agent("{\"ok\":true}\n");
    auto conn = dial();
    ASSERT_TRUE(conn);
    auto list = doList(**conn);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_TRUE(list->empty());
  }
  {
    ScriptedAgent agent("{\"ok\":true}\n");
    auto conn = dial();
    ASSERT_TRUE(conn);
    auto status = doStatus(**conn);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_FALSE(status->has_value());
  }
  {
    ScriptedAgent agent(
        "{\"ok\":true,\"status\":{\"status\":\"connected\",\"gateway_url\":\"wss://"
        "g\",\"host_id\":\"h\","
        "\"device_name\":\"d\",\"connected_at\":\"2024-05-01T10:00:00Z\",\"sessions\":2}}\n");
    auto conn = dial();
    ASSERT_TRUE(conn);
    auto status = doStatus(**conn);
    ASSERT_TRUE(status && status->has_value());
    EXPECT_EQ((*status)->status, "connected");
    EXPECT_EQ((*status)->sessions, 2);
    EXPECT_EQ((*status)->connectedAt, base::Time::fromUnix(1714557600, 0, base::Time::Zone::UTC));
  }

  struct Failure {
    std::string answer;
    std::string wantError;
  };
  const std::vector<Failure> failures = {
      {"{\"ok\":false}\n", ""},
      {"{\"ok\":false,\"error\":\"no session matching \\\"zz\\\"\"}\n",
       "no session matching \"zz\""},
      {"", "EOF"},  // the agent closes without answering
  };
  for (const auto& f : failures) {
    ScriptedAgent agent(f.answer);
    auto conn = dial();
    ASSERT_TRUE(conn);
    auto killed = doKill(**conn, "zz");
    ASSERT_FALSE(killed) << f.answer;
    EXPECT_EQ(killed.error().text(), f.wantError) << f.answer;
  }
}

// An agent that takes the request but does not answer within the call's time
// (stopped, hung), or stops halfway through its answer, fails the call with
// "agent does not answer", and so does a listener whose queue of pending
// connections stays full.
TEST(ClientCalls, AnAgentThatDoesNotAnswerInTimeFailsTheCall) {
  using namespace std::chrono_literals;
  ScopedEnv timeout(kCallTimeoutSetting, "300");
  EXPECT_EQ(callTimeout(), 300ms);
  for (const std::string partial : {"", "{\"ok\":tr"}) {
    ScriptedAgent agent(partial, /*stall=*/true);
    auto conn = dial();
    ASSERT_TRUE(conn) << conn.error().text();
    const auto start = std::chrono::steady_clock::now();
    auto list = doList(**conn);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(list) << partial;
    EXPECT_TRUE(base::is(list.error(), kAgentNotAnswering));
    EXPECT_EQ(list.error().text(), "agent does not answer (socket " + agent.path() + ")");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    (*conn)->close();
  }

  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  const std::string path = *socketPath();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);  // room for one pending connection
  auto first = dial();
  ASSERT_TRUE(first) << first.error().text();
  const auto start = std::chrono::steady_clock::now();
  auto second = dial();
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::is(second.error(), kAgentNotAnswering));
  EXPECT_EQ(second.error().text(), "agent does not answer (socket " + path + ")");
  EXPECT_LT(took, 5s);
}

TEST(ClientCalls, AttachStreamBytesBehindTheResponseAreKept) {
  const std::string envelope =
      R"({"type":"session.data","data":{"session_id":"0f3c9a12-full","data":"aGk="}})";
  ScriptedAgent agent("{\"ok\":true,\"id\":\"0f3c9a12-full\"}\n" + envelope);
  auto conn = dial();
  ASSERT_TRUE(conn);
  JsonReader reader(**conn);
  auto id = doAttach(**conn, reader, "0f3c", 80, 24);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "0f3c9a12-full");
  auto next = reader.next();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, envelope);
  EXPECT_TRUE(base::is(reader.next().error(), kEOF));
}

}  // namespace
}  // namespace quillvex::localipc
