// The gateway link on one loop, run by the test's own thread: against the
// stand-in gateway, and against a WebSocket reader of this file's own that
// reads at a fixed pace through a small receive buffer (a slow uplink). And
// the reconnect call's asynchronous HTTP client against the stand-in API.
#include "agent/link.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/harness.h"
#include "agent/http_client.h"
#include "support/testenv.h"

namespace quillvex::agent {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using testing::Standin;
using testing::TempDir;

constexpr const char* kToken = "link-token-1";

// Runs the loop on this thread until pred holds; false after `timeout`.
bool runUntil(asio::io_context& ioc, const std::function<bool()>& pred,
              std::chrono::milliseconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    ioc.restart();
    if (ioc.run_for(10ms) == 0) std::this_thread::sleep_for(1ms);  // no work: the others act
  }
  return true;
}

// Runs the loop on this thread for `d`.
void runFor(asio::io_context& ioc, std::chrono::milliseconds d) {
  runUntil(
      ioc, [] { return false; }, d);
}

// A loopback port where nothing listens.
int deadPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A listener that accepts connections (the kernel does) and never answers.
class SilentListener {
 public:
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// A WebSocket server for one link that reads at `bytesPerSecond` (0: as
// fast as it can) through a receive buffer of `rcvbuf` bytes, and records
// the head of every whole message it got, with the time it was complete.
class PacedReader {
 public:
  struct Message {
    std::string head;  // the first 32 bytes
    std::size_t size = 0;
    Clock::time_point at;
  };

  PacedReader(std::size_t bytesPerSecond, int rcvbuf) : rate_(bytesPerSecond) {
    acceptor_.open(tcp::v4());
    // Set before listen, so that accepted sockets start with it.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedReader() {
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes a blocked accept
    {
      std::lock_guard lock(mu_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked read
    }
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket sock(ioc_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      fd_ = sock.native_handle();
    }
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buf;
    const auto t0 = Clock::now();
    std::uint64_t total = 0;
    while (!stop_) {
      const std::size_t n = ws.read_some(buf, 4096, ec);
      if (ec) return;
      total += n;
      if (ws.is_message_done()) {
        const auto data = buf.cdata();
        std::string whole(static_cast<const char*>(data.data()), data.size());
        std::lock_guard lock(mu_);
        messages_.push_back({whole.substr(0, 32), whole.size(), Clock::now()});
        buf.consume(buf.size());
      }
      if (rate_ > 0) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(total * 1'000'000 / rate_));
      }
    }
  }

  const std::size_t rate_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int fd_ = -1;                    // the accepted connection; guarded by mu_
  std::vector<Message> messages_;  // guarded by mu_
  std::thread thread_;
};

// A source with a list of frames to give, then none.
class ListSource final : public Link::Source {
 public:
  explicit ListSource(std::initializer_list<std::string> frames) : frames_(frames) {}
  Link::Frame next() override {
    if (frames_.empty()) return nullptr;
    auto f = std::make_shared<const std::string>(std::move(frames_.front()));
    frames_.pop_front();
    return f;
  }
  void add(std::string frame) { frames_.push_back(std::move(frame)); }

 private:
  std::deque<std::string> frames_;
};

// A source that always has output: frames of `size` bytes, each starting
// with its number (10 digits).
class FloodSource final : public Link::Source {
 public:
  explicit FloodSource(std::size_t size) : size_(size) {}
  Link::Frame next() override {
    std::string f(size_, 'x');
    char num[16];
    std::snprintf(num, sizeof num, "%010llu", static_cast<unsigned long long>(seq_++));
    f.replace(0, 10, num);
    return std::make_shared<const std::string>(std::move(f));
  }

 private:
  const std::size_t size_;
  std::uint64_t seq_ = 0;
};

// What a started link reported.
struct Events {
  std::vector<std::string> messages;
  std::vector<std::string> lost;
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeFile(files_.file("token"), kToken, 0600); }

  std::vector<std::string> gatewayArgs() { return {"--token-file", files_.file("token")}; }

  GatewayAddress addressOf(const std::string& url, const std::string& token = kToken) {
    auto a = gatewayAddress(url, token);
    EXPECT_TRUE(a) << a.error().text();
    return a ? *a : GatewayAddress{};
  }

  base::Result<std::unique_ptr<Link>> dial(const GatewayAddress& addr, Link::Limits limits = {},
                                           std::chrono::milliseconds limit = 10s) {
    std::optional<base::Result<std::unique_ptr<Link>>> out;
    auto d = Link::dial(ioc_, addr, limit, limits, [&](auto r) { out = std::move(r); });
    if (!runUntil(
            ioc_, [&] { return out.has_value(); }, limit + 10s)) {
      return base::fail("the dial never ended");
    }
    return std::move(*out);
  }

  // A link to the stand-in, once the stand-in has it (commands that send
  // on it go nowhere before).
  base::Result<std::unique_ptr<Link>> dialStandin(Standin& gw, Link::Limits limits = {}) {
    auto link = dial(addressOf(gw.url()), limits);
    if (link &&
        !runUntil(ioc_, [&] { return gw.proc().waitOut("ws connected", 0ms).has_value(); })) {
      return base::fail("the stand-in never had the link");
    }
    return link;
  }

  void start(Link& link, Events& ev) {
    link.start([&ev](std::string_view m) { ev.messages.emplace_back(m); },
               [&ev](const base::Error& e) { ev.lost.push_back(e.text()); });
  }

  // The messages the stand-in got from the agent side, in order.
  static std::vector<std::string> received(Standin& gw) {
    std::vector<std::string> out;
    for (const auto& l : gw.proc().outLines()) {
      if (l.rfind("recv ", 0) == 0) out.push_back(l.substr(5));
    }
    return out;
  }

  asio::io_context ioc_;
  TempDir files_;
};

TEST_F(LinkTest, DialsWsAndWssAndCarriesMessagesBothWays) {
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "wss" : "ws");
    TempDir pkiDir;
    auto args = gatewayArgs();
    std::optional<testing::TestPKI> pki;
    if (secure) {
      pki = testing::TestPKI::make(pkiDir.path());
      args.insert(args.end(), {"--tls-cert", pki->certFile, "--tls-key", pki->keyFile});
    }
    Standin gw(args);
    if (secure) {
      // Without the test CA the gateway is not trusted.
      auto untrusted = dial(addressOf(gw.url()));
      ASSERT_FALSE(untrusted);
      EXPECT_NE(untrusted.error().text().find("tls handshake: certificate verify failed"),
                std::string::npos)
          << untrusted.error().text();
    }
    std::optional<testing::ScopedEnv> ca;
    if (secure) ca.emplace("SSL_CERT_FILE", pki->caFile);

    auto link = dialStandin(gw);
    ASSERT_TRUE(link) << link.error().text();
    Events ev;
    (*link)->send(R"({"type":"first"})");  // before start: sending needs no reader
    start(**link, ev);
    (*link)->startKeepAlive(50ms, R"({"type":"keep"})");
    gw.send(R"(send {"type":"to-agent"})");
    auto keeps = [&] {
      int n = 0;
      for (const auto& m : received(gw)) n += m == R"({"type":"keep"})";
      return n;
    };
    ASSERT_TRUE(runUntil(ioc_, [&] { return !ev.messages.empty() && keeps() >= 2; }));
    EXPECT_EQ(ev.messages, std::vector<std::string>{R"({"type":"to-agent"})"});
    EXPECT_EQ(received(gw).front(), R"({"type":"first"})");
    EXPECT_TRUE(ev.lost.empty());
  }
}

TEST_F(LinkTest, DialFailuresNameTheStepAndTheHostOnly) {
  Standin gw(gatewayArgs());
  const std::string gwHostPort = gw.url().substr(std::string("http://").size());
  SilentListener silent;
  const std::string silentURL = "http://127.0.0.1:" + std::to_string(silent.port());
  const int dead = deadPort();
  struct Case {
    std::string name;
    std::string url;
    std::string token;
    std::string gatewayCommand;  // sent to the stand-in first, when not empty
    std::chrono::milliseconds limit;
    bool cancel;  // cancel right after the dial began
    std::string error;
    bool tokenRejected;
  };
  const Case cases[] = {
      {"refused token", gw.url(), "wrong", "", 10s, false,
       "dial " + gwHostPort + ": websocket handshake: declined with HTTP 401", true},
      {"forbidden", gw.url(), kToken, "answer ws 403", 10s, false,
       "dial " + gwHostPort + ": websocket handshake: declined with HTTP 403", true},
      {"gateway error", gw.url(), kToken, "answer ws 503", 10s, false,
       "dial " + gwHostPort + ": websocket handshake: declined with HTTP 503", false},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(dead), kToken, "", 10s, false,
       "dial 127.0.0.1:" + std::to_string(dead) + ": connect: Connection refused", false},
      {"no answer by the deadline", silentURL, kToken, "", 300ms, false,
       "dial 127.0.0.1:" + std::to_string(silent.port()) + ": timeout", false},
      {"cancelled", silentURL, kToken, "", 20s, true,
       "dial 127.0.0.1:" + std::to_string(silent.port()) + ": stopped", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.gatewayCommand.empty()) {
      gw.send(c.gatewayCommand);
      gw.sync();
    }
    std::optional<base::Result<std::unique_ptr<Link>>> out;
    const auto t0 = Clock::now();
    auto d = Link::dial(ioc_, addressOf(c.url, c.token), c.limit, {},
                        [&](auto r) { out = std::move(r); });
    if (c.cancel) {
      runFor(ioc_, 50ms);  // under way
      d->cancel();
      EXPECT_FALSE(out) << "the handler ran inside cancel()";
    }
    ASSERT_TRUE(runUntil(
        ioc_, [&] { return out.has_value(); }, 30s));
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(*out);
    const base::Error& err = out->error();
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(base::is(err, kTokenRejected), c.tokenRejected);
    EXPECT_EQ(err.text().find(c.token), std::string::npos);
    EXPECT_LT(took, 5s);
    d->cancel();  // after the end: nothing
    gw.send("answer reset");
  }
}

TEST_F(LinkTest, OrderedMessagesGoFirstAndSourcesTakeTurns) {
  Standin gw(gatewayArgs());
  auto link = dialStandin(gw);
  ASSERT_TRUE(link) << link.error().text();
  Events ev;
  start(**link, ev);
  auto a = std::make_shared<ListSource>(
      std::initializer_list<std::string>{R"({"a":1})", R"({"a":2})", R"({"a":3})"});
  auto b =
      std::make_shared<ListSource>(std::initializer_list<std::string>{R"({"b":1})", R"({"b":2})"});
  (*link)->send(R"({"q":1})");
  (*link)->wake(a);
  (*link)->wake(b);
  (*link)->wake(a);  // already ready: no second turn
  (*link)->send(R"({"q":2})");
  ASSERT_TRUE(runUntil(ioc_, [&] { return received(gw).size() >= 7; }));
  EXPECT_EQ(received(gw),
            (std::vector<std::string>{R"({"q":1})", R"({"q":2})", R"({"a":1})", R"({"b":1})",
                                      R"({"a":2})", R"({"b":2})", R"({"a":3})"}));
  // Both gave null and left the ready set; a wake brings one back.
  EXPECT_EQ((*link)->stats().readySources, 0u);
  a->add(R"({"a":4})");
  (*link)->wake(a);
  ASSERT_TRUE(runUntil(ioc_, [&] { return received(gw).size() >= 8; }));
  EXPECT_EQ(received(gw).back(), R"({"a":4})");
  // The gateway may have the frame before the write's completion has run.
  EXPECT_TRUE(runUntil(ioc_, [&] { return (*link)->stats().framesSent == 8u; }));
  EXPECT_TRUE(ev.lost.empty());
}

// A slow uplink: the reader takes 256 KiB/s through a 64 KiB receive buffer
// while a source always has output. The link moves, so it stays up however
// long one frame takes (a 1 MiB frame takes 4 s, twice the write limit);
// every frame arrives, in order; and a message queued meanwhile overtakes
// the output that the kernel has not sent yet.
TEST_F(LinkTest, SlowReaderKeepsTheLinkAndGetsEveryFrameInOrder) {
  struct Case {
    std::size_t frameSize;
    std::size_t minFrames;  // at least this many arrive in the run
    bool marker;            // send a message on the ordered queue mid-flood
  };
  const Case cases[] = {{64 * 1024, 20, true}, {1024 * 1024, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("frames of " + std::to_string(c.frameSize) + " bytes");
    PacedReader reader(256 * 1024, 64 * 1024);
    Link::Limits limits;
    limits.write = 2s;
    auto link = dial(addressOf(reader.url()), limits);
    ASSERT_TRUE(link) << link.error().text();
    Events ev;
    start(**link, ev);
    (*link)->wake(std::make_shared<FloodSource>(c.frameSize));
    runFor(ioc_, 5s);
    const auto markerSent = Clock::now();
    if (c.marker) (*link)->send(R"({"type":"marker"})");
    runFor(ioc_, 5s);
    EXPECT_TRUE(ev.lost.empty()) << ev.lost.front();

    std::uint64_t next = 0;
    bool markerSeen = false;
    for (const auto& m : reader.messages()) {
      if (m.head == R"({"type":"marker"})") {
        markerSeen = true;
        EXPECT_LT(m.at - markerSent, 2s)
            << "the message waited " << (m.at - markerSent) / 1ms << " ms behind output";
        continue;
      }
      ASSERT_EQ(m.size, c.frameSize);
      ASSERT_EQ(m.head.substr(0, 10),
                (std::string(10 - std::to_string(next).size(), '0') + std::to_string(next)));
      ++next;
    }
    EXPECT_GE(next, c.minFrames);
    EXPECT_EQ(markerSeen, c.marker);
  }
}

TEST_F(LinkTest, GatewayThatStopsReadingIsLostAfterTheWriteLimit) {
  Standin gw(gatewayArgs());
  Link::Limits limits;
  limits.write = 1s;
  auto link = dialStandin(gw, limits);
  ASSERT_TRUE(link) << link.error().text();
  Events ev;
  start(**link, ev);
  gw.send("stall on");
  gw.sync();
  (*link)->wake(std::make_shared<FloodSource>(64 * 1024));
  const auto t0 = Clock::now();
  ASSERT_TRUE(runUntil(
      ioc_, [&] { return !ev.lost.empty(); }, 30s));
  EXPECT_GE(Clock::now() - t0, 1s);
  EXPECT_EQ(ev.lost, std::vector<std::string>{"write timed out"});
  EXPECT_TRUE((*link)->ended());
}

TEST_F(LinkTest, SilentGatewayIsLostAfterTheIdleLimitAndAReadingOneIsNot) {
  for (bool stalled : {true, false}) {
    SCOPED_TRACE(stalled ? "stalled" : "reading");
    Standin gw(gatewayArgs());
    Link::Limits limits;
    limits.idle = 1s;  // a ping after 500 ms, which only a reading gateway answers
    auto link = dialStandin(gw, limits);
    ASSERT_TRUE(link) << link.error().text();
    Events ev;
    start(**link, ev);
    if (stalled) {
      gw.send("stall on");
      gw.sync();
      // The stand-in's read under way answers pings until it has a message.
      (*link)->send(R"({"type":"last"})");
      const auto t0 = Clock::now();
      ASSERT_TRUE(runUntil(
          ioc_, [&] { return !ev.lost.empty(); }, 10s));
      EXPECT_GE(Clock::now() - t0, 900ms);
      EXPECT_EQ(ev.lost, std::vector<std::string>{"read: The socket was closed due to a timeout"});
    } else {
      runFor(ioc_, 3s);
      EXPECT_TRUE(ev.lost.empty()) << ev.lost.front();
    }
  }
}

// While the ordered queue holds more than its bound (the gateway does not
// read what it is sent), the link takes no further message from the
// gateway; once the queue drains it reads again, and nothing queued is lost.
TEST_F(LinkTest, FullOrderedQueueHoldsBackReadingUntilItDrains) {
  Standin gw(gatewayArgs());
  auto link = dialStandin(gw, {.write = 60s, .idle = 90s});
  ASSERT_TRUE(link) << link.error().text();
  std::vector<std::size_t> queuedAtMessage;
  Events ev;
  (*link)->start(
      [&](std::string_view m) {
        ev.messages.emplace_back(m);
        queuedAtMessage.push_back((*link)->stats().queuedBytes);
      },
      [&](const base::Error& e) { ev.lost.push_back(e.text()); });
  gw.send("stall on");
  gw.sync();
  constexpr int kFrames = 48;  // 3 MiB, far more than the kernel holds for a stalled peer
  for (int i = 0; i < kFrames; ++i) {
    std::string f = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
    f.append(64 * 1024, 'p');
    (*link)->send(f + "\"}");
  }
  gw.send(R"(send {"type":"m1"})");
  gw.send(R"(send {"type":"m2"})");
  // The read under way takes m1; m2 waits.
  ASSERT_TRUE(runUntil(ioc_, [&] { return !ev.messages.empty(); }));
  runFor(ioc_, 1s);
  EXPECT_EQ(ev.messages, std::vector<std::string>{R"({"type":"m1"})"});
  EXPECT_GT((*link)->stats().queuedBytes, Link::kOrderedQueueBound);
  EXPECT_EQ((*link)->stats().readPauses, 1u);

  gw.send("stall off");
  ASSERT_TRUE(runUntil(
      ioc_, [&] { return ev.messages.size() == 2; }, 30s));
  EXPECT_EQ(ev.messages.back(), R"({"type":"m2"})");
  EXPECT_LE(queuedAtMessage.back(), Link::kOrderedQueueBound);
  ASSERT_TRUE(runUntil(
      ioc_, [&] { return received(gw).size() == kFrames; }, 30s));
  auto got = received(gw);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[i].rfind("{\"n\":" + std::to_string(i) + ",", 0), 0u) << "frame " << i;
  }
  EXPECT_TRUE(ev.lost.empty());
}

TEST_F(LinkTest, CloseEndsWithNoCallbackAndALossIsReportedOnce) {
  enum class Ending { closeBefore, closeInMessage, destroyInLost, gatewayDrops };
  for (Ending ending :
       {Ending::closeBefore, Ending::closeInMessage, Ending::destroyInLost, Ending::gatewayDrops}) {
    SCOPED_TRACE(static_cast<int>(ending));
    Standin gw(gatewayArgs());
    auto dialed = dialStandin(gw);
    ASSERT_TRUE(dialed) << dialed.error().text();
    std::unique_ptr<Link> link = std::move(*dialed);
    Events ev;
    link->start(
        [&](std::string_view m) {
          ev.messages.emplace_back(m);
          if (ending == Ending::closeInMessage) link->close();
        },
        [&](const base::Error& e) {
          ev.lost.push_back(e.text());
          if (ending == Ending::destroyInLost) link.reset();
        });
    if (ending == Ending::closeBefore) {
      link->close();
      link->close();
    }
    gw.send(R"(send {"type":"one"})");
    gw.send(R"(send {"type":"two"})");
    if (ending == Ending::destroyInLost || ending == Ending::gatewayDrops) {
      ASSERT_TRUE(runUntil(ioc_, [&] { return ev.messages.size() == 2; }));
    } else {
      runFor(ioc_, 500ms);  // what would arrive, had the link not been closed
    }
    gw.send("drop");
    runFor(ioc_, 1s);
    switch (ending) {
      case Ending::closeBefore:
        EXPECT_TRUE(ev.messages.empty());
        EXPECT_TRUE(ev.lost.empty());
        break;
      case Ending::closeInMessage:
        EXPECT_EQ(ev.messages, std::vector<std::string>{R"({"type":"one"})"});
        EXPECT_TRUE(ev.lost.empty()) << ev.lost.front();
        break;
      case Ending::destroyInLost:
      case Ending::gatewayDrops:
        EXPECT_EQ(ev.messages.size(), 2u);
        EXPECT_EQ(ev.lost.size(), 1u);
        break;
    }
    if (link) {
      EXPECT_TRUE(link->ended());
      link->send(R"({"type":"late"})");  // discarded
    }
    runFor(ioc_, 100ms);
  }
}

TEST_F(LinkTest, AsyncHttpCallAnswersTimesOutIsCancelledAndGoesThroughAProxy) {
  testing::ScopedEnv noProxy1{"HTTP_PROXY", std::nullopt}, noProxy2{"http_proxy", std::nullopt};
  Standin api(gatewayArgs());
  const std::string apiHostPort = api.url().substr(std::string("http://").size());
  Standin proxy({"--proxy-to", apiHostPort});
  enum class Way { answer, viaProxy, deadline, cancel };
  for (Way way : {Way::answer, Way::viaProxy, Way::deadline, Way::cancel}) {
    SCOPED_TRACE(static_cast<int>(way));
    const bool hang = way == Way::deadline || way == Way::cancel;
    if (hang) {
      api.send("answer reconnect hang");
      api.sync();
    }
    HttpRequest req;
    req.url = (way == Way::viaProxy ? "http://api.example.test:8080" : api.url()) +
              "/api/v1/agent/reconnect";
    req.headers = {{"Authorization", std::string("Bearer ") + kToken}};
    ProxyEnv env;
    if (way == Way::viaProxy) env.httpProxy = proxy.url();
    int calls = 0;
    std::optional<base::Result<HttpResponse>> out;
    auto call = httpAsync(ioc_, req, env, 200, way == Way::deadline ? 300ms : 10s,
                          [&](base::Result<HttpResponse> r) {
                            ++calls;
                            out = std::move(r);
                          });
    const auto t0 = Clock::now();
    if (way == Way::cancel) {
      ASSERT_TRUE(runUntil(ioc_, [&] {
        return api.proc()
            .waitOut("http POST /api/v1/agent/reconnect hang auth=ok", 0ms)
            .has_value();
      }));
      call->cancel();
      EXPECT_EQ(calls, 0) << "the handler ran inside cancel()";
    }
    ASSERT_TRUE(runUntil(
        ioc_, [&] { return out.has_value(); }, 20s));
    runFor(ioc_, 100ms);
    EXPECT_EQ(calls, 1);
    switch (way) {
      case Way::answer:
      case Way::viaProxy:
        ASSERT_TRUE(*out) << out->error().text();
        EXPECT_EQ((*out)->status, 200);
        EXPECT_NE((*out)->body.find("\"gateway_url\""), std::string::npos) << (*out)->body;
        break;
      case Way::deadline:
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error().text(), "POST " + req.url + ": timed out after 300ms");
        EXPECT_LT(Clock::now() - t0, 5s);
        break;
      case Way::cancel:
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error().text(), "POST " + req.url + ": stopped");
        break;
    }
    call->cancel();  // after the end: nothing
    if (hang) api.send("answer reset");
  }
  EXPECT_TRUE(
      proxy.proc().waitOut("proxy POST http://api.example.test:8080/api/v1/agent/reconnect", 0ms));
}

}  // namespace
}  // namespace quillvex::agent
