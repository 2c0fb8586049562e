#include "web_relay.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "gateway_messages.h"
#include "http_query.h"
#include "session/query_filter.h"

namespace quillvex::standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// HTTP connections and tabs together; one more is closed at once.
constexpr std::size_t kMaxConnections = 64;
// Tabs at once; one more is refused with 503.
constexpr std::size_t kMaxViewers = 16;
// The largest message a tab may send (keystrokes, a paste, a request).
constexpr std::size_t kMaxViewerMessage = 64 * 1024;
// Bytes waiting to be written to one tab; past it the tab is dropped.
constexpr std::size_t kViewerQueueLimit = 4 * 1024 * 1024;
// The relay's copy of a watched session's output, for tabs that join it.
constexpr std::size_t kRecentOutput = 256 * 1024;
// Input is refused while this much waits to be written to the agent.
constexpr std::size_t kAgentBacklogLimit = 1024 * 1024;
// The largest file the page is made of.
constexpr std::size_t kMaxFileSize = 8 * 1024 * 1024;
// Sessions listed on the page at most (the rest are counted).
constexpr std::size_t kMaxListed = 500;
constexpr std::size_t kMaxSessionID = 128;
// The largest columns or rows a tab may report.
constexpr std::int64_t kMaxTabSize = 4096;
// A request's headers must arrive, and its answer be taken, within this.
constexpr auto kRequestDeadline = 30s;
// The WebSocket handshake, and the closing one, within this.
constexpr auto kHandshakeDeadline = 10s;
// A tab that sends nothing (not even a pong to the ping sent halfway) for
// this long is gone.
constexpr auto kViewerIdle = 30s;

// The page's files: its own from the page folder, the terminal library's
// from the installed node modules. Nothing else is served.
struct Asset {
  std::string_view path;  // the request path
  bool fromModules;
  std::string_view file;
  std::string_view type;
};
constexpr Asset kAssets[] = {
    {"/", false, "index.html", "text/html; charset=utf-8"},
    {"/app.js", false, "app.js", "text/javascript; charset=utf-8"},
    {"/style.css", false, "style.css", "text/css; charset=utf-8"},
    {"/xterm.js", true, "@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"},
    {"/xterm.css", true, "@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
    {"/addon-fit.js", true, "@xterm/addon-fit/lib/addon-fit.js", "text/javascript; charset=utf-8"},
    {"/addon-unicode11.js", true, "@xterm/addon-unicode11/lib/addon-unicode11.js",
     "text/javascript; charset=utf-8"},
};

// The page may load and connect to its own origin only; its terminal library
// sets styles of its own at run time.
constexpr std::string_view kContentPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Reads a whole file of at most kMaxFileSize bytes.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    s.append(buf, static_cast<std::size_t>(in.gcount()));
    if (s.size() > kMaxFileSize) return std::nullopt;
  }
  return s;
}

std::string_view stringField(const json::object* o, std::string_view key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

std::int64_t intField(const json::object* o, std::string_view key) {
  const json::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_int64() ? v->get_int64() : 0;
}

// A size a tab reports, or 0 when it is not a plausible one.
std::uint16_t tabSize(const json::object& o, std::string_view key) {
  std::int64_t n = intField(&o, key);
  return n > 0 && n <= kMaxTabSize ? static_cast<std::uint16_t>(n) : 0;
}

// Session ids the page may name: printable ASCII, bounded.
bool plausibleID(std::string_view id) {
  return id.size() <= kMaxSessionID &&
         std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string textMessage(std::string_view type, json::object fields = {}) {
  json::object o;
  o["type"] = type;
  for (auto& [k, v] : fields) o[k] = v;
  return json::serialize(o);
}

class Viewer;

class Relay final : public WebRelay, public std::enable_shared_from_this<Relay> {
 public:
  Relay(asio::io_context& ioc, AgentSide& agent, WebOptions opt)
      : ioc_(ioc), agent_(agent), opt_(std::move(opt)), acceptor_(ioc), key_(randomHex(16)) {}

  void listen() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), opt_.port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptNext();
  }

  std::string url() const override {
    return "http://127.0.0.1:" + std::to_string(port_) + "/?key=" + key_;
  }

  std::string missingFiles() const override {
    std::string missing;
    for (const Asset& a : kAssets) {
      std::string path = assetPath(a);
      if (::access(path.c_str(), R_OK) != 0) missing += (missing.empty() ? "" : " ") + path;
    }
    return missing;
  }

  void agentMessage(std::string_view type, const json::object* data,
                    std::string_view bytes) override;
  void agentLink(bool up) override;

  // A place for one more connection, or null when all are taken; the place
  // is given back when the last copy of the handle goes.
  std::shared_ptr<void> takeSlot() {
    if (connections_ >= kMaxConnections) return nullptr;
    ++connections_;
    return std::shared_ptr<void>(this,
                                 [self = shared_from_this()](void*) { --self->connections_; });
  }

  http::response<http::string_body> serve(const http::request<http::string_body>& req) const;
  // The status that refuses a tab's WebSocket upgrade, or 0 to accept it.
  int upgradeVerdict(const http::request<http::string_body>& req) const;

  void event(const std::string& line) { agent_.event(line); }
  std::uint64_t nextViewerID() { return ++viewerIDs_; }

  void viewerOpened(const std::shared_ptr<Viewer>& v);
  void viewerText(Viewer& v, std::string_view text);
  void viewerInput(Viewer& v, std::string_view bytes);
  void viewerClosed(Viewer& v);

 private:
  // What the relay knows of one session, and who watches it here.
  struct Session {
    json::object snapshot;  // the agent's last SessionSnapshot of it
    bool listed = false;    // the agent has told of it and not of its end
    std::set<Viewer*> viewers;
    // client.connected sent on the current link and no client.disconnected
    // since: the agent sends this session's output here.
    bool attached = false;
    std::uint16_t sentCols = 0, sentRows = 0;  // the size last asked of the agent
    std::string recent;  // its output since attached: the last kRecentOutput bytes
  };

  std::string assetPath(const Asset& a) const {
    return (a.fromModules ? opt_.modulesDir : opt_.pageDir) + "/" + std::string(a.file);
  }
  void acceptNext();
  void attach(Viewer& v, const std::string& id);
  void detach(Viewer& v);
  // Asks the agent for the session's size, when it changed: the smallest
  // columns and the smallest rows among its tabs.
  void resize(const std::string& id, Session& s);
  std::pair<std::uint16_t, std::uint16_t> smallest(const Session& s) const;
  // Sends every tab the list of sessions soon (once for a burst of changes).
  void stateChanged();
  std::string stateMessage() const;

  asio::io_context& ioc_;
  AgentSide& agent_;
  WebOptions opt_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  const std::string key_;
  std::size_t connections_ = 0;
  std::uint64_t viewerIDs_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Viewer>> viewers_;
  std::map<std::string, Session> sessions_;
  bool online_ = false;  // an agent is linked and has said hello
  bool statePending_ = false;
};

// One tab's WebSocket: its messages go to the relay; what the relay sends it
// waits in a bounded queue, one write at a time.
class Viewer : public std::enable_shared_from_this<Viewer> {
 public:
  Viewer(Relay& relay, beast::tcp_stream stream, std::shared_ptr<void> slot)
      : relay_(relay),
        ws_(std::move(stream)),
        slot_(std::move(slot)),
        closeTimer_(ws_.get_executor()),
        id_(relay.nextViewerID()) {}

  void start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout{kHandshakeDeadline, kViewerIdle, true});
    ws_.read_message_max(kMaxViewerMessage);
    req_ = std::move(req);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->relay_.viewerOpened(self);
      self->readNext();
    });
  }

  std::uint64_t id() const { return id_; }
  void sendText(std::string text) { push(false, std::move(text)); }
  void sendBinary(std::string bytes) { push(true, std::move(bytes)); }

  // Closes the tab's WebSocket with `reason`; the socket itself goes after
  // kHandshakeDeadline if the closing handshake has not ended by then (a
  // tab that reads nothing never takes the close frame).
  void drop(const std::string& reason) {
    if (closing_) return;
    closing_ = true;
    relay_.event("web dropped " + std::to_string(id_) + " " + reason);
    dropQueued();
    closeTimer_.expires_after(kHandshakeDeadline);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->cut();
    });
    ws_.async_close(websocket::close_reason(websocket::close_code::try_again_later, reason),
                    [self = shared_from_this()](beast::error_code) {});
  }

  // The session this tab shows (empty: none), and the tab's terminal size.
  std::string session;
  std::uint16_t cols = 0, rows = 0;

 private:
  struct Frame {
    bool binary;
    std::string data;
  };

  void push(bool binary, std::string data) {
    if (closing_ || finished_) return;
    queued_ += data.size();
    queue_.push_back(Frame{binary, std::move(data)});
    if (queued_ > kViewerQueueLimit) {
      drop("viewer too slow");
      return;
    }
    if (!writing_) writeNext();
  }

  // Forgets what waits to be written; a write under way keeps its buffer
  // (the front) until it completes.
  void dropQueued() {
    while (queue_.size() > (writing_ ? 1u : 0u)) {
      queued_ -= queue_.back().data.size();
      queue_.pop_back();
    }
  }

  void writeNext() {
    if (queue_.empty() || closing_) return;
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(asio::buffer(queue_.front().data),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (!self->queue_.empty()) {
                        self->queued_ -= self->queue_.front().data.size();
                        self->queue_.pop_front();
                      }
                      if (ec) {
                        self->cut();
                        return;
                      }
                      self->writeNext();
                    });
  }

  void readNext() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      std::string msg = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      if (self->ws_.got_text()) {
        self->relay_.viewerText(*self, msg);
      } else {
        self->relay_.viewerInput(*self, msg);
      }
      self->readNext();
    });
  }

  // Closes the socket: every operation on it ends.
  void cut() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The end of the tab, once: the read loop has ended.
  void finish() {
    if (finished_) return;
    finished_ = true;
    cut();
    closeTimer_.cancel();
    dropQueued();
    relay_.viewerClosed(*this);
  }

  Relay& relay_;
  websocket::stream<beast::tcp_stream> ws_;
  std::shared_ptr<void> slot_;
  asio::steady_timer closeTimer_;
  const std::uint64_t id_;
  http::request<http::string_body> req_;
  beast::flat_buffer buf_;
  std::deque<Frame> queue_;
  std::size_t queued_ = 0;  // bytes in queue_
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

// One HTTP connection to the page's port: the page's files, or the upgrade
// of a tab's WebSocket.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(Relay& relay, tcp::socket sock, std::shared_ptr<void> slot)
      : relay_(relay), stream_(std::move(sock)), slot_(std::move(slot)) {}

  void start() { readNext(); }

 private:
  void readNext() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(4 * 1024);
    stream_.expires_after(kRequestDeadline);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  void onRequest() {
    http::request<http::string_body> req = parser_->release();
    std::string_view target = req.target();
    if (websocket::is_upgrade(req)) {
      int status =
          target.substr(0, target.find('?')) == "/ws/viewer" ? relay_.upgradeVerdict(req) : 404;
      if (status == 0) {
        stream_.expires_never();
        auto viewer = std::make_shared<Viewer>(relay_, std::move(stream_), std::move(slot_));
        viewer->start(std::move(req));
        return;
      }
      relay_.event("web rejected " + std::to_string(status));
      res_ = {static_cast<http::status>(status), req.version()};
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = std::string(http::obsolete_reason(static_cast<http::status>(status))) + "\n";
      res_.keep_alive(false);
      res_.prepare_payload();
    } else {
      res_ = relay_.serve(req);
    }
    http::async_write(stream_, res_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (!ec && self->res_.keep_alive()) self->readNext();
                      });
  }

  Relay& relay_;
  beast::tcp_stream stream_;
  std::shared_ptr<void> slot_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

void Relay::acceptNext() {
  acceptor_.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      // Out of descriptors, for instance: try again shortly rather than
      // spin or give up.
      auto timer = std::make_shared<asio::steady_timer>(self->ioc_, 100ms);
      timer->async_wait([self, timer](beast::error_code) { self->acceptNext(); });
      return;
    }
    if (auto slot = self->takeSlot()) {
      std::make_shared<HttpConn>(*self, std::move(sock), std::move(slot))->start();
    }
    self->acceptNext();
  });
}

http::response<http::string_body> Relay::serve(const http::request<http::string_body>& req) const {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  const Asset* asset = nullptr;
  for (const Asset& a : kAssets) {
    if (a.path == path || (path == "/index.html" && a.path == "/")) asset = &a;
  }
  if (!asset) {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  } else if (req.method() != http::verb::get && req.method() != http::verb::head) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
  } else if (auto body = readFile(assetPath(*asset)); !body) {
    res.result(http::status::service_unavailable);
    res.body() = "missing " + assetPath(*asset) + " (scripts/bootstrap installs it)\n";
  } else {
    res.set(http::field::content_type, asset->type);
    res.set("Content-Security-Policy", kContentPolicy);
    res.body() = std::move(*body);
  }
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

int Relay::upgradeVerdict(const http::request<http::string_body>& req) const {
  // The Host names this port on loopback (a page of another site that has
  // its name resolve to 127.0.0.1 sends its own), and the Origin is the
  // page's own: a page of any other origin cannot open a tab's socket.
  std::string_view host = req[http::field::host];
  const std::string port = ":" + std::to_string(port_);
  if (host != "127.0.0.1" + port && host != "localhost" + port) return 403;
  if (req[http::field::origin] != "http://" + std::string(host)) return 403;
  auto key = queryParam(req.target(), "key");
  if (!key || key->size() != key_.size() || CRYPTO_memcmp(key->data(), key_.data(), key_.size()))
    return 401;
  if (viewers_.size() >= kMaxViewers) return 503;
  return 0;
}

void Relay::viewerOpened(const std::shared_ptr<Viewer>& v) {
  viewers_[v->id()] = v;
  v->sendText(stateMessage());
}

void Relay::viewerClosed(Viewer& v) {
  detach(v);
  viewers_.erase(v.id());
}

void Relay::viewerText(Viewer& v, std::string_view text) {
  json::error_code ec;
  json::value val = json::parse(text, ec);
  const json::object* o = ec ? nullptr : val.if_object();
  if (!o) return;
  std::string_view type = stringField(o, "type");
  if (type == "open") {
    // Open a session (a new one when the id is empty) at the tab's size.
    std::string id(stringField(o, "session_id"));
    if (!plausibleID(id)) return;
    if (id.empty()) {
      id = "web-" + randomHex(4);
    } else if (online_) {
      auto it = sessions_.find(id);
      if (it == sessions_.end() || !it->second.listed) {
        detach(v);
        v.sendText(textMessage("gone", {{"session_id", id}}));
        return;
      }
    }
    detach(v);
    v.cols = tabSize(*o, "cols");
    v.rows = tabSize(*o, "rows");
    attach(v, id);
  } else if (type == "resize") {
    v.cols = tabSize(*o, "cols");
    v.rows = tabSize(*o, "rows");
    if (auto it = sessions_.find(v.session); it != sessions_.end()) resize(it->first, it->second);
  } else if (type == "close") {
    if (!v.session.empty() && online_) agent_.sendToAgent(sessionClose(v.session));
  } else if (type == "detach") {
    detach(v);
  }
}

void Relay::viewerInput(Viewer& v, std::string_view bytes) {
  auto it = sessions_.find(v.session);
  if (it == sessions_.end() || !it->second.attached || !online_ || bytes.empty()) return;
  if (agent_.queuedToAgent() > kAgentBacklogLimit) {
    v.sendText(textMessage("notice", {{"text", "input dropped: the host is not taking it"}}));
    return;
  }
  agent_.sendToAgent(sessionInput(v.session, bytes));
}

void Relay::attach(Viewer& v, const std::string& id) {
  Session& s = sessions_[id];
  v.session = id;
  s.viewers.insert(&v);
  v.sendText(textMessage("attached", {{"session_id", id}}));
  if (online_) {
    if (!s.attached) {
      // The first tab: the agent replays the scrollback to it.
      s.attached = true;
      s.recent.clear();
      std::tie(s.sentCols, s.sentRows) = smallest(s);
      agent_.sendToAgent(clientConnected(id, s.sentCols, s.sentRows));
    } else {
      // A later tab gets the relay's own copy of the output, shown again:
      // the terminal's queries in it are old and left out, as the agent
      // leaves them out of the replays it sends.
      if (!s.recent.empty()) {
        session::QueryFilter filter;
        std::vector<std::uint8_t> shown;
        filter.feed({reinterpret_cast<const std::uint8_t*>(s.recent.data()), s.recent.size()},
                    shown);
        v.sendBinary(std::string(shown.begin(), shown.end()));
      }
      resize(id, s);
    }
  }
  // Offline, the tab waits for the agent's hello.
  stateChanged();
}

void Relay::detach(Viewer& v) {
  if (v.session.empty()) return;
  auto it = sessions_.find(v.session);
  v.session.clear();
  if (it == sessions_.end()) return;
  Session& s = it->second;
  s.viewers.erase(&v);
  if (s.viewers.empty()) {
    if (s.attached && online_) agent_.sendToAgent(clientDisconnected(it->first));
    s.attached = false;
    s.recent.clear();
    s.sentCols = s.sentRows = 0;
    if (!s.listed) sessions_.erase(it);
  } else {
    resize(it->first, s);
  }
  stateChanged();
}

std::pair<std::uint16_t, std::uint16_t> Relay::smallest(const Session& s) const {
  std::uint16_t cols = 0, rows = 0;
  for (const Viewer* v : s.viewers) {
    if (v->cols == 0 || v->rows == 0) continue;
    cols = cols == 0 ? v->cols : std::min(cols, v->cols);
    rows = rows == 0 ? v->rows : std::min(rows, v->rows);
  }
  return {cols, rows};
}

void Relay::resize(const std::string& id, Session& s) {
  auto [cols, rows] = smallest(s);
  if (!s.attached || !online_ || (cols == s.sentCols && rows == s.sentRows)) return;
  s.sentCols = cols;
  s.sentRows = rows;
  agent_.sendToAgent(sessionResize(id, cols, rows));
}

void Relay::agentMessage(std::string_view type, const json::object* data, std::string_view bytes) {
  if (type == "session.data") {
    auto it = sessions_.find(std::string(stringField(data, "session_id")));
    if (it == sessions_.end() || !it->second.attached || it->second.viewers.empty()) return;
    Session& s = it->second;
    s.recent.append(bytes);
    // Trimmed in steps, so that a stream of small chunks is not a stream
    // of large moves.
    if (s.recent.size() > kRecentOutput + kRecentOutput / 4) {
      s.recent.erase(0, s.recent.size() - kRecentOutput);
    }
    for (Viewer* v : s.viewers) v->sendBinary(std::string(bytes));
  } else if (type == "agent.hello") {
    for (auto& [id, s] : sessions_) s.listed = false;
    const json::value* list = data ? data->if_contains("sessions") : nullptr;
    if (list && list->is_array()) {
      for (const json::value& snap : list->get_array()) {
        const json::object* so = snap.if_object();
        std::string id(stringField(so, "id"));
        if (id.empty()) continue;
        Session& s = sessions_[id];
        s.listed = true;
        s.snapshot = *so;
      }
    }
    std::erase_if(sessions_,
                  [](const auto& e) { return !e.second.listed && e.second.viewers.empty(); });
    online_ = true;
    // Every watched session is asked for again: the agent replays what it
    // has kept, or starts a new shell under the id when it has none (an
    // agent that was restarted), which the tabs are told.
    for (auto& [id, s] : sessions_) {
      if (s.viewers.empty()) continue;
      s.attached = true;
      s.recent.clear();
      std::tie(s.sentCols, s.sentRows) = smallest(s);
      json::object reset;
      if (!s.listed) reset["note"] = "the host has no session " + id + " any more: a new shell";
      std::string msg = textMessage("reset", std::move(reset));
      for (Viewer* v : s.viewers) v->sendText(msg);
      agent_.sendToAgent(clientConnected(id, s.sentCols, s.sentRows));
    }
    stateChanged();
  } else if (type == "session.created" || type == "session.updated") {
    const json::value* snap = data ? data->if_contains("snapshot") : nullptr;
    const json::object* so = snap ? snap->if_object() : nullptr;
    std::string id(stringField(so, "id"));
    if (id.empty()) return;
    Session& s = sessions_[id];
    s.listed = true;
    s.snapshot = *so;
    stateChanged();
  } else if (type == "session.closed") {
    auto it = sessions_.find(std::string(stringField(data, "session_id")));
    if (it == sessions_.end()) return;
    std::string msg = textMessage(
        "ended", {{"session_id", it->first}, {"exit_code", intField(data, "exit_code")}});
    for (Viewer* v : it->second.viewers) {
      v->session.clear();
      v->sendText(msg);
    }
    sessions_.erase(it);
    stateChanged();
  }
}

void Relay::agentLink(bool up) {
  if (up) return;  // online at the hello
  online_ = false;
  for (auto& [id, s] : sessions_) {
    s.attached = false;
    s.recent.clear();
    s.sentCols = s.sentRows = 0;
  }
  stateChanged();
}

void Relay::stateChanged() {
  if (statePending_) return;
  statePending_ = true;
  asio::post(ioc_, [self = shared_from_this()] {
    self->statePending_ = false;
    std::string msg = self->stateMessage();
    for (auto& [id, v] : self->viewers_) v->sendText(msg);
  });
}

std::string Relay::stateMessage() const {
  std::vector<std::pair<std::string, const Session*>> listed;
  for (const auto& [id, s] : sessions_) {
    if (s.listed) listed.emplace_back(id, &s);
  }
  // Oldest first (times of one host share its offset), then by id.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) {
    auto ta = stringField(&a.second->snapshot, "created_at");
    auto tb = stringField(&b.second->snapshot, "created_at");
    return ta != tb ? ta < tb : a.first < b.first;
  });
  json::array list;
  for (std::size_t i = 0; i < listed.size() && i < kMaxListed; ++i) {
    const auto& [id, s] = listed[i];
    // The agent counts every tab here as its one gateway viewer.
    std::int64_t others = intField(&s->snapshot, "subscribers") - (s->attached ? 1 : 0);
    json::object e;
    e["id"] = id;
    e["shell"] = stringField(&s->snapshot, "shell");
    e["cols"] = intField(&s->snapshot, "cols");
    e["rows"] = intField(&s->snapshot, "rows");
    e["created_at"] = stringField(&s->snapshot, "created_at");
    e["viewers"] = std::max<std::int64_t>(others, 0) + static_cast<std::int64_t>(s->viewers.size());
    e["tabs"] = s->viewers.size();
    list.push_back(std::move(e));
  }
  json::object o;
  o["type"] = "state";
  o["online"] = online_;
  o["host_id"] = opt_.hostID;
  o["sessions"] = std::move(list);
  o["unlisted"] = listed.size() > kMaxListed ? listed.size() - kMaxListed : 0;
  return json::serialize(o);
}

}  // namespace

std::unique_ptr<WebRelay> WebRelay::start(asio::io_context& ioc, AgentSide& agent, WebOptions opt) {
  auto relay = std::make_shared<Relay>(ioc, agent, std::move(opt));
  relay->listen();
  // The relay lives as long as its connections need it; the caller's handle
  // keeps it for the program's life.
  struct Handle final : WebRelay {
    explicit Handle(std::shared_ptr<Relay> r) : r_(std::move(r)) {}
    std::string url() const override { return r_->url(); }
    std::string missingFiles() const override { return r_->missingFiles(); }
    void agentMessage(std::string_view type, const json::object* data,
                      std::string_view bytes) override {
      r_->agentMessage(type, data, bytes);
    }
    void agentLink(bool up) override { r_->agentLink(up); }
    std::shared_ptr<Relay> r_;
  };
  return std::make_unique<Handle>(std::move(relay));
}

}  // namespace quillvex::standin
