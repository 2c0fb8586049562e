// quillvex-standin: a stand-in for the remote terminal service, for tests,
// benchmarks and demonstrations on one machine.
//
// It serves, on one loopback port (plain, or TLS with a given certificate):
//   POST /api/v1/agent/register   checks the setup key, answers 201 with
//                                 agent_token, gateway_url and host_id
//   POST /api/v1/agent/reconnect  checks the Bearer token, answers 200 with
//                                 gateway_url
//   GET  /ws/agent?token=...      the agent gateway (WebSocket)
// or, with --proxy-to, it is an HTTP proxy (absolute-form requests and
// CONNECT tunnels) that sends everything to one upstream address.
//
// Secrets never travel on its command line: the agent token and the setup key
// are read from files (--token-file, --setup-key-file).
//
// It is driven by lines on standard input and reports on standard output, one
// line per event, flushed at once; `quillvex-standin --help` prints the
// options, the commands and the events (kHelp below).
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/quote.h"
#include "gateway_messages.h"
#include "http_query.h"
#include "web_relay.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
namespace standin = quillvex::standin;
using standin::envelope;
using standin::queryParam;
using standin::randomHex;

namespace {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string certFile, keyFile;
  std::string tokenFile, setupKeyFile;
  std::string hostID = "host-standin";
  std::string proxyTo;  // HOST:PORT; proxy mode when set
  bool quiet = false;   // no recv/out lines for session.data
  // Bytes per second at which each agent WebSocket is read; 0: as fast as
  // the agent sends.
  std::uint64_t gatewayReadRate = 0;
  // The web page's port (0: the system picks one); no page when unset.
  std::optional<std::uint16_t> webPort;
  // Where the page's files and the terminal library's node modules are.
  std::string webPageDir = QUILLVEX_WEB_PAGE_DIR;
  std::string webModulesDir = QUILLVEX_WEB_MODULES_DIR;
};

// One line on standard output, flushed at once so a reader sees it now.
void emit(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string readSecretFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "quillvex-standin: cannot read " << path << "\n";
    std::exit(2);
  }
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Decodes C-style escapes of a typed text: \n \r \t \\ \e \xHH.
std::string unescapeText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

// One agent's WebSocket, seen from the gateway side.
class AgentLink {
 public:
  virtual ~AgentLink() = default;
  virtual void send(std::string text) = 0;
  virtual void drop() = 0;
  // Stops (true) or resumes (false) reading the agent's messages.
  virtual void stall(bool on) = 0;
  // Bytes queued to be sent to the agent.
  virtual std::size_t queued() const = 0;
};

// The stand-in's state. Everything runs on the one I/O thread: no locks.
class Standin : public standin::AgentSide {
 public:
  Standin(asio::io_context& ioc, Options opt)
      : ioc_(ioc), opt_(std::move(opt)), acceptor_(ioc), tlsCtx_(ssl::context::tls_server) {
    token_ = opt_.tokenFile.empty() ? randomHex(24) : readSecretFile(opt_.tokenFile);
    if (!opt_.setupKeyFile.empty()) setupKey_ = readSecretFile(opt_.setupKeyFile);
    if (tls()) {
      tlsCtx_.use_certificate_chain_file(opt_.certFile);
      tlsCtx_.use_private_key_file(opt_.keyFile, ssl::context::pem);
    }
  }

  bool tls() const { return !opt_.certFile.empty(); }
  bool proxyMode() const { return !opt_.proxyTo.empty(); }
  bool quiet() const { return opt_.quiet; }
  std::uint64_t gatewayReadRate() const { return opt_.gatewayReadRate; }
  const std::string& proxyTo() const { return opt_.proxyTo; }
  asio::io_context& ioc() { return ioc_; }
  ssl::context& tlsContext() { return tlsCtx_; }

  void start() {
    tcp::endpoint ep(asio::ip::make_address(opt_.host), opt_.port);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    auto port = acceptor_.local_endpoint().port();
    std::string host = ep.address().is_v6() ? "[" + opt_.host + "]" : opt_.host;
    selfURL_ = std::string(tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port);
    reconnectURL_ = selfURL_;
    acceptNext();
    emit("listening " + selfURL_);
    if (opt_.webPort) {
      web_ = standin::WebRelay::start(
          ioc_, *this, {*opt_.webPort, opt_.webPageDir, opt_.webModulesDir, opt_.hostID});
      if (auto missing = web_->missingFiles(); !missing.empty()) {
        emit("error web page files missing (scripts/bootstrap installs them): " + missing);
      }
      emit("web " + web_->url());
    }
  }

  // The web page's side of the gateway.
  void sendToAgent(const std::string& text) override {
    auto links = links_;
    for (auto& [id, l] : links) l->send(text);
  }
  std::size_t queuedToAgent() const override {
    std::size_t n = 0;
    for (const auto& [id, l] : links_) n += l->queued();
    return n;
  }
  void event(const std::string& line) override { emit(line); }

  void command(const std::string& line);
  // A message from the agent on link `link`.
  void received(std::uint64_t link, const std::string& text);
  // The start and the end of link `link`, for the record.
  void linkEvent(std::uint64_t link, const std::string& what) {
    if (record_) emit("link " + std::to_string(link) + " " + what);
  }
  http::response<http::string_body> route(const http::request<http::string_body>& req);

  // The status that refuses an upgrade to the gateway, or 0 to accept it.
  int wsVerdict(std::string_view target) {
    auto token = queryParam(target, "token");
    int status = wsStatus_;
    if (status == 0 && (!token || *token != token_)) status = 401;
    return status;
  }

  // True when a reconnect request is to be held unanswered; `answer` then
  // runs when "answer reset" lets it go.
  bool holdReconnect(const http::request<http::string_body>& req, std::function<void()> answer) {
    if (!hangReconnect_ || req.method() != http::verb::post ||
        req.target() != "/api/v1/agent/reconnect") {
      return false;
    }
    bool authOK = req[http::field::authorization] == "Bearer " + token_;
    emit(std::string("http POST /api/v1/agent/reconnect hang") +
         (authOK ? " auth=ok" : " auth=bad"));
    held_.push_back(std::move(answer));
    return true;
  }

  std::uint64_t addLink(AgentLink* l) {
    links_[++linkIDs_] = l;
    if (web_ && links_.size() == 1) web_->agentLink(true);
    return linkIDs_;
  }
  void removeLink(std::uint64_t id) {
    if (links_.erase(id) && links_.empty() && web_) web_->agentLink(false);
  }

 private:
  struct Answer {
    int status;
    std::string body;
  };

  void acceptNext();

  void broadcast(const std::string& text) {
    if (links_.empty()) emit("error no agent connected");
    auto links = links_;
    for (auto& [id, l] : links) l->send(text);
  }

  void checkWait(const std::string& id) {
    auto it = waits_.find(id);
    if (it != waits_.end() && outBytes_[id] >= it->second) {
      emit("reached " + id + " " + std::to_string(it->second));
      waits_.erase(it);
    }
  }

  asio::io_context& ioc_;
  Options opt_;
  tcp::acceptor acceptor_;
  ssl::context tlsCtx_;
  std::string token_, setupKey_, selfURL_, reconnectURL_;
  bool refuse_ = false;
  bool record_ = false;  // "record on"
  int wsStatus_ = 0;
  std::optional<Answer> registerAnswer_, reconnectAnswer_;
  bool hangReconnect_ = false;
  std::vector<std::function<void()>> held_;  // reconnect requests held by "hang"
  std::map<std::uint64_t, AgentLink*> links_;
  std::uint64_t linkIDs_ = 0;
  std::map<std::string, std::uint64_t> outBytes_, waits_;
  std::unique_ptr<standin::WebRelay> web_;  // the web page, with --web-port
};

http::response<http::string_body> makeResponse(const http::request<http::string_body>& req,
                                               int status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), req.version()};
  res.set(http::field::content_type, "application/json");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// The registration body for the event line, its setup key replaced.
std::string redactSetupKey(const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return body;
  if (v.as_object().contains("setup_key")) v.as_object()["setup_key"] = "<redacted>";
  return json::serialize(v);
}

void Standin::command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  auto rest = [&]() {
    std::string r;
    std::getline(in >> std::ws, r);
    return r;
  };
  if (cmd.empty()) return;
  if (cmd == "open") {
    std::string id, shell;
    unsigned cols = 0, rows = 0;
    in >> id >> cols >> rows >> shell;
    broadcast(standin::clientConnected(id, cols, rows, shell));
  } else if (cmd == "type") {
    std::string id;
    in >> id;
    broadcast(standin::sessionInput(id, unescapeText(rest())));
  } else if (cmd == "resize") {
    std::string id;
    unsigned cols = 0, rows = 0;
    in >> id >> cols >> rows;
    broadcast(standin::sessionResize(id, cols, rows));
  } else if (cmd == "disconnect") {
    std::string id;
    in >> id;
    broadcast(standin::clientDisconnected(id));
  } else if (cmd == "close") {
    std::string id;
    in >> id;
    broadcast(standin::sessionClose(id, rest()));
  } else if (cmd == "ping") {
    broadcast(envelope("ping", nullptr));
  } else if (cmd == "send") {
    broadcast(rest());
  } else if (cmd == "drop") {
    auto links = links_;
    for (auto& [id, l] : links) l->drop();
  } else if (cmd == "stall") {
    bool on = rest() == "on";
    auto links = links_;
    for (auto& [id, l] : links) l->stall(on);
  } else if (cmd == "refuse") {
    refuse_ = rest() == "on";
  } else if (cmd == "answer") {
    std::string which;
    int status = 0;
    in >> which;
    if (which == "reset") {
      registerAnswer_.reset();
      reconnectAnswer_.reset();
      wsStatus_ = 0;
      hangReconnect_ = false;
      auto held = std::move(held_);
      held_.clear();
      for (auto& answer : held) answer();
      return;
    }
    std::string statusText;
    in >> statusText;
    if (which == "reconnect" && statusText == "hang") {
      hangReconnect_ = true;
      return;
    }
    try {
      status = std::stoi(statusText);
    } catch (const std::exception&) {
      emit("error bad status " + statusText);
      return;
    }
    std::string body = rest();
    if (which == "register") {
      registerAnswer_ = Answer{status, body};
    } else if (which == "reconnect") {
      reconnectAnswer_ = Answer{status, body};
    } else if (which == "ws") {
      wsStatus_ = status;
    } else {
      emit("error unknown answer " + which);
    }
  } else if (cmd == "reconnect-url") {
    reconnectURL_ = rest();
  } else if (cmd == "bytes") {
    std::string id;
    in >> id;
    emit("bytes " + id + " " + std::to_string(outBytes_[id]));
  } else if (cmd == "wait-bytes") {
    std::string id;
    std::uint64_t n = 0;
    in >> id >> n;
    waits_[id] = n;
    checkWait(id);
  } else if (cmd == "record") {
    record_ = rest() == "on";
  } else if (cmd == "quit") {
    ioc_.stop();
  } else {
    emit("error unknown command " + cmd);
  }
}

void Standin::received(std::uint64_t link, const std::string& text) {
  if (record_) emit("from " + std::to_string(link) + " " + text);
  json::error_code ec;
  json::value v = json::parse(text, ec);
  const json::object* o = ec ? nullptr : v.if_object();
  const json::value* type = o ? o->if_contains("type") : nullptr;
  bool isData = type && type->is_string() && type->get_string() == "session.data";
  if (!record_ && (!isData || !opt_.quiet)) emit("recv " + text);
  const json::value* data = o ? o->if_contains("data") : nullptr;
  const json::object* d = data ? data->if_object() : nullptr;
  if (!isData) {
    if (web_ && type && type->is_string()) web_->agentMessage(type->get_string(), d, {});
    return;
  }
  const json::value* sid = d ? d->if_contains("session_id") : nullptr;
  const json::value* b64 = d ? d->if_contains("data") : nullptr;
  if (!sid || !b64 || !sid->is_string() || !b64->is_string()) return;
  auto bytes = quillvex::base::base64Decode(std::string_view(b64->get_string()));
  if (!bytes) {
    emit("error bad base64 from agent");
    return;
  }
  std::string id(sid->get_string());
  if (web_) web_->agentMessage("session.data", d, *bytes);
  outBytes_[id] += bytes->size();
  if (!opt_.quiet && !record_) emit("out " + id + " " + quillvex::base::quote(*bytes));
  checkWait(id);
}

http::response<http::string_body> Standin::route(const http::request<http::string_body>& req) {
  std::string target(req.target());
  std::string method(req.method_string());
  if (req.method() == http::verb::post && target == "/api/v1/agent/register") {
    int status = 201;
    std::string body;
    if (registerAnswer_) {
      status = registerAnswer_->status;
      body = registerAnswer_->body;
    } else {
      json::error_code ec;
      json::value v = json::parse(req.body(), ec);
      const json::value* key =
          (!ec && v.is_object()) ? v.as_object().if_contains("setup_key") : nullptr;
      if (setupKey_.empty() || !key || !key->is_string() || key->get_string() != setupKey_) {
        status = 401;
        body = R"({"error":"invalid setup key"})";
      } else {
        json::object o;
        o["agent_token"] = token_;
        o["gateway_url"] = selfURL_;
        o["host_id"] = opt_.hostID;
        body = json::serialize(o);
      }
    }
    emit("http " + method + " " + target + " " + std::to_string(status) + " " +
         redactSetupKey(req.body()));
    return makeResponse(req, status, body);
  }
  if (req.method() == http::verb::post && target == "/api/v1/agent/reconnect") {
    int status = 200;
    std::string body;
    bool authOK = req[http::field::authorization] == "Bearer " + token_;
    if (reconnectAnswer_) {
      status = reconnectAnswer_->status;
      body = reconnectAnswer_->body;
    } else if (!authOK) {
      status = 401;
      body = R"({"error":"invalid token"})";
    } else {
      json::object o;
      o["gateway_url"] = reconnectURL_;
      body = json::serialize(o);
    }
    emit("http " + method + " " + target + " " + std::to_string(status) +
         (authOK ? " auth=ok" : " auth=bad"));
    return makeResponse(req, status, body);
  }
  emit("http " + method + " " + target + " 404");
  return makeResponse(req, 404, R"({"error":"not found"})");
}

// The receive buffer of an agent's socket on a slow link.
constexpr int kSlowLinkReceiveBuffer = 64 * 1024;

// The gateway side of one agent's WebSocket: a read loop reporting every
// message (at a bounded pace with --gateway-read-rate), and a queue of
// messages to send.
template <class Stream>
class WsLink : public AgentLink, public std::enable_shared_from_this<WsLink<Stream>> {
 public:
  WsLink(Standin& s, Stream stream) : s_(s), ws_(std::move(stream)) {}

  void start(http::request<http::string_body> req) {
    beast::get_lowest_layer(ws_).expires_never();
    if (s_.gatewayReadRate() > 0) {
      // A small receive buffer, so that what the slow reader has not taken
      // waits on the agent's side, as behind a slow uplink.
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().set_option(
          asio::socket_base::receive_buffer_size(kSlowLinkReceiveBuffer), ec);
    }
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(64 * 1024 * 1024);
    req_ = std::move(req);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) {
        emit("ws closed " + ec.message());
        return;
      }
      self->id_ = self->s_.addLink(self.get());
      emit("ws connected");
      self->s_.linkEvent(self->id_, "open");
      self->readNext();
    });
  }

  void send(std::string text) override {
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
    if (!writing_) writeNext();
  }

  void drop() override {
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  std::size_t queued() const override { return queuedBytes_; }

  void stall(bool on) override {
    stalled_ = on;
    // Pending operations keep a link alive; a stalled link may have none, so
    // it keeps itself until it reads again.
    if (on) {
      keep_ = this->shared_from_this();
      return;
    }
    if (!reading_) readNext();
    keep_.reset();
  }

 private:
  void readNext() {
    if (stalled_) return;  // "stall off" reads again
    if (s_.gatewayReadRate() > 0) {
      readPaced();
      return;
    }
    reading_ = true;
    ws_.async_read(buf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) {
        self->closed(ec);
        return;
      }
      self->s_.received(self->id_, beast::buffers_to_string(self->buf_.data()));
      self->buf_.consume(self->buf_.size());
      self->readNext();
    });
  }

  // The slow link: a token bucket of gatewayReadRate bytes a second, at most
  // one step's worth in hand. Each step waits until the bucket allows a step,
  // then reads at most a step of the current message; a message is reported
  // once its last part is in.
  void readPaced() {
    const std::uint64_t rate = s_.gatewayReadRate();
    const std::size_t step =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(rate / 20, 1024, 64 * 1024));
    const auto now = std::chrono::steady_clock::now();
    if (nextRead_ > now) {
      reading_ = true;
      if (!timer_) timer_.emplace(ws_.get_executor());
      timer_->expires_at(nextRead_);
      timer_->async_wait([self = this->shared_from_this()](beast::error_code) {
        self->reading_ = false;
        self->readNext();
      });
      return;
    }
    reading_ = true;
    ws_.async_read_some(
        buf_, step, [self = this->shared_from_this(), rate](beast::error_code ec, std::size_t n) {
          self->reading_ = false;
          if (ec) {
            self->closed(ec);
            return;
          }
          // The bucket holds at most one step: time not used
          // for reading is not saved up for a later burst.
          const auto now = std::chrono::steady_clock::now();
          const auto cost = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
          self->nextRead_ = std::max(self->nextRead_, now - cost) + cost;
          if (self->ws_.is_message_done()) {
            self->s_.received(self->id_, beast::buffers_to_string(self->buf_.data()));
            self->buf_.consume(self->buf_.size());
          }
          self->readNext();
        });
  }

  void closed(const beast::error_code& ec) {
    s_.removeLink(id_);
    emit("ws closed " + ec.message());
    s_.linkEvent(id_, "closed " + ec.message());
  }

  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      if (ec) {
                        self->queue_.clear();
                        self->queuedBytes_ = 0;
                      }
                      self->writeNext();
                    });
  }

  Standin& s_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> req_;
  beast::flat_buffer buf_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;  // in queue_
  bool writing_ = false;
  bool stalled_ = false;          // "stall on": no further read is started
  std::shared_ptr<WsLink> keep_;  // this link, while stalled
  bool reading_ = false;          // a read (or a paced read's wait) is under way
  std::uint64_t id_ = 0;
  // The slow link: when the next step may be read, and its timer.
  std::chrono::steady_clock::time_point nextRead_{};
  std::optional<asio::steady_timer> timer_;
};

// One HTTP connection: API requests, or the upgrade to the gateway.
template <class Stream>
class HttpConn : public std::enable_shared_from_this<HttpConn<Stream>> {
 public:
  template <class... Args>
  explicit HttpConn(Standin& s, Args&&... args) : s_(s), stream_(std::forward<Args>(args)...) {}

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readNext();
    } else {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->readNext();
                              });
    }
  }

 private:
  void readNext() {
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

  void onRequest() {
    std::string_view target = req_.target();
    if (websocket::is_upgrade(req_) && target.substr(0, target.find('?')) == "/ws/agent") {
      if (int status = s_.wsVerdict(target); status != 0) {
        emit("ws rejected " + std::to_string(status));
        res_ = makeResponse(req_, status, R"({"error":"unauthorized"})");
        res_.keep_alive(false);
        http::async_write(stream_, res_,
                          [self = this->shared_from_this()](beast::error_code, std::size_t) {});
        return;
      }
      std::make_shared<WsLink<Stream>>(s_, std::move(stream_))->start(std::move(req_));
      return;
    }
    if (s_.holdReconnect(req_, [self = this->shared_from_this()] { self->answer(); })) return;
    answer();
  }

  void answer() {
    res_ = s_.route(req_);
    http::async_write(stream_, res_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                        if (!ec && self->req_.keep_alive()) self->readNext();
                      });
  }

  Standin& s_;
  Stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

// Copies bytes one way between two sockets of a proxy tunnel.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to)
      : from_(std::move(from)), to_(std::move(to)) {}
  void start() {
    from_->async_read_some(asio::buffer(chunk_),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec) {
                               beast::error_code ignored;
                               self->to_->shutdown(tcp::socket::shutdown_send, ignored);
                               return;
                             }
                             asio::async_write(*self->to_, asio::buffer(self->chunk_.data(), n),
                                               [self](beast::error_code wec, std::size_t) {
                                                 if (!wec) self->start();
                                               });
                           });
  }

 private:
  std::shared_ptr<tcp::socket> from_, to_;
  std::array<char, 16384> chunk_;
};

// Proxy mode: one request per connection. CONNECT becomes a tunnel to the
// upstream; an absolute-form request is sent there in origin form.
class ProxyConn : public std::enable_shared_from_this<ProxyConn> {
 public:
  ProxyConn(Standin& s, tcp::socket sock)
      : s_(s),
        client_(std::make_shared<tcp::socket>(std::move(sock))),
        upstream_(std::make_shared<tcp::socket>(s.ioc())) {}

  void start() {
    http::async_read(*client_, buf_, req_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (!ec) self->onRequest();
                     });
  }

 private:
  void onRequest() {
    emit("proxy " + std::string(req_.method_string()) + " " + std::string(req_.target()) +
         (req_.count(http::field::proxy_authorization) ? " auth=present" : ""));
    const std::string& to = s_.proxyTo();
    auto colon = to.rfind(':');
    beast::error_code ec;
    upstream_->connect(tcp::endpoint(asio::ip::make_address(to.substr(0, colon)),
                                     static_cast<std::uint16_t>(std::stoi(to.substr(colon + 1)))),
                       ec);
    if (ec) return;
    if (req_.method() == http::verb::connect) {
      static const std::string kOK = "HTTP/1.1 200 Connection established\r\n\r\n";
      asio::async_write(*client_, asio::buffer(kOK),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) return;
                          if (self->buf_.size() > 0)
                            asio::write(*self->upstream_, self->buf_.data());
                          std::make_shared<Pump>(self->client_, self->upstream_)->start();
                          std::make_shared<Pump>(self->upstream_, self->client_)->start();
                        });
      return;
    }
    std::string target(req_.target());
    if (auto scheme = target.find("://"); scheme != std::string::npos) {
      auto slash = target.find('/', scheme + 3);
      req_.target(slash == std::string::npos ? "/" : target.substr(slash));
    }
    req_.erase(http::field::proxy_authorization);
    req_.keep_alive(false);
    http::write(*upstream_, req_, ec);
    if (ec) return;
    beast::flat_buffer ubuf;
    http::read(*upstream_, ubuf, res_, ec);
    if (ec) return;
    res_.keep_alive(false);
    http::async_write(*client_, res_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {});
  }

  Standin& s_;
  std::shared_ptr<tcp::socket> client_, upstream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

void Standin::acceptNext() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) {
      emit("error accept: " + ec.message());
      return;
    }
    if (refuse_) {
      beast::error_code ignored;
      sock.close(ignored);
    } else if (proxyMode()) {
      std::make_shared<ProxyConn>(*this, std::move(sock))->start();
    } else if (tls()) {
      std::make_shared<HttpConn<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(sock),
                                                                       tlsCtx_)
          ->start();
    } else {
      std::make_shared<HttpConn<beast::tcp_stream>>(*this, std::move(sock))->start();
    }
    acceptNext();
  });
}

// The options, the command language and the events.
constexpr const char* kHelp =
    "Usage: quillvex-standin [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
    "         [--token-file FILE] [--setup-key-file FILE] [--host-id ID] [--quiet]\n"
    "         [--proxy-to HOST:PORT] [--gateway-read-rate BYTES_PER_SECOND]\n"
    "         [--web-port PORT [--web-modules DIR]]\n"
    "\n"
    "A stand-in for the remote terminal service on one port (loopback, port\n"
    "chosen by the system, unless --listen says otherwise; TLS with --tls-cert\n"
    "and --tls-key):\n"
    "  POST /api/v1/agent/register   checks the setup key (--setup-key-file), answers\n"
    "                                201 with agent_token, gateway_url and host_id\n"
    "  POST /api/v1/agent/reconnect  checks the Bearer token, answers 200 with\n"
    "                                gateway_url\n"
    "  GET  /ws/agent?token=...      the agent gateway (WebSocket); a wrong token is\n"
    "                                refused with 401\n"
    "The agent token is read from --token-file (random when not given), the host\n"
    "id is --host-id (host-standin when not given); --quiet leaves out the recv\n"
    "and out lines of session.data. With --proxy-to it is an HTTP proxy instead\n"
    "(absolute-form requests and CONNECT tunnels) that sends everything to one\n"
    "upstream address.\n"
    "With --gateway-read-rate N (N > 0; 0 or absent: as fast as it comes) every\n"
    "agent WebSocket is a slow link: its socket gets a 64 KiB receive buffer before\n"
    "the upgrade, so that unread bytes wait on the agent's side, and it is read at\n"
    "most N bytes a second, in steps of N/20 bytes (1 KiB to 64 KiB).\n"
    "With --web-port PORT (0: the system picks one) it also serves a web page on\n"
    "127.0.0.1:PORT: the agent's sessions and a terminal on one of them, in a\n"
    "browser. Each tab is a remote viewer of its own (client.connected,\n"
    "session.data, session.resize, client.disconnected and session.close go to\n"
    "the agent for it); the page needs the random key of this run, given in the\n"
    "\"web\" event's address. The terminal library is read from --web-modules\n"
    "(the node_modules folder that scripts/bootstrap fills, by default\n"
    "build/web/node_modules of the source tree).\n"
    "\n"
    "It is driven by lines on standard input and reports on standard output, one\n"
    "line per event, flushed at once. The first line is \"listening URL\". Commands:\n"
    "  open ID [COLS ROWS [SHELL]]   client.connected for session ID\n"
    "  type ID TEXT                  keystrokes (TEXT with \\n \\r \\t \\e \\\\ \\xHH escapes)\n"
    "  resize ID COLS ROWS           session.resize\n"
    "  disconnect ID                 client.disconnected\n"
    "  close ID [REASON]             session.close\n"
    "  ping                          a gateway ping\n"
    "  send JSON                     any text message as it is\n"
    "  drop                          cut every agent WebSocket (TCP close, no close frame)\n"
    "  stall on|off                  on: stop reading every current agent WebSocket, so\n"
    "                                that TCP back-pressure builds up on the agent (a\n"
    "                                read already under way takes its one message\n"
    "                                first); links made later are read normally. off:\n"
    "                                read them again (the end of a link the agent closed\n"
    "                                meanwhile shows then, after its unread messages)\n"
    "  refuse on|off                 close new TCP connections at once\n"
    "  answer register|reconnect STATUS [BODY]   answer with this status (and body)\n"
    "  answer reconnect hang         take reconnect requests and never answer them\n"
    "  answer ws STATUS              refuse WebSocket upgrades with STATUS (0: accept)\n"
    "  answer reset                  normal answers again; reconnect requests held by\n"
    "                                \"hang\" get their normal answer now\n"
    "  reconnect-url URL             gateway_url that the reconnect API hands out\n"
    "  bytes ID                      prints \"bytes ID N\", output bytes received so far\n"
    "  wait-bytes ID N               prints \"reached ID N\" once N output bytes arrived\n"
    "  record on|off                 on: every message from an agent is reported as\n"
    "                                \"from LINK JSON\" (instead of recv and out lines,\n"
    "                                --quiet or not), and each link's start and end as\n"
    "                                \"link LINK open\" and \"link LINK closed REASON\";\n"
    "                                LINK numbers the agent WebSockets from 1\n"
    "  quit                          exit (end of input does the same)\n"
    "Events:\n"
    "  listening URL\n"
    "  http METHOD TARGET STATUS [BODY]   (a setup key in a body shows as \"<redacted>\")\n"
    "  http POST /api/v1/agent/reconnect hang auth=ok|bad   a request held by \"hang\"\n"
    "  ws connected | ws rejected STATUS | ws closed REASON\n"
    "  recv JSON                      every message from the agent as received\n"
    "  from LINK JSON                 the same, while recording, with its link's number\n"
    "  link LINK open | link LINK closed REASON   while recording\n"
    "  out ID \"TEXT\"                  decoded session output, quoted\n"
    "  proxy METHOD TARGET\n"
    "  web http://127.0.0.1:PORT/?key=KEY   the page's address (second line)\n"
    "  web rejected STATUS            a tab's WebSocket refused (403 Host or Origin,\n"
    "                                 401 key, 503 too many tabs)\n"
    "  web dropped N REASON           tab N closed by the stand-in (too slow)\n"
    "  error TEXT\n";

void usage() {
  std::cerr << "Usage: quillvex-standin [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE]\n"
               "         [--token-file FILE] [--setup-key-file FILE] [--host-id ID] [--quiet]\n"
               "         [--proxy-to HOST:PORT] [--gateway-read-rate BYTES_PER_SECOND]\n"
               "         [--web-port PORT [--web-modules DIR]]\n"
               "quillvex-standin --help prints the commands it reads on standard input.\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (a == "--listen") {
      std::string v = next();
      auto c = v.rfind(':');
      opt.host = v.substr(0, c);
      if (opt.host.size() > 1 && opt.host.front() == '[')
        opt.host = opt.host.substr(1, opt.host.size() - 2);
      opt.port = static_cast<std::uint16_t>(std::stoi(v.substr(c + 1)));
    } else if (a == "--tls-cert") {
      opt.certFile = next();
    } else if (a == "--tls-key") {
      opt.keyFile = next();
    } else if (a == "--token-file") {
      opt.tokenFile = next();
    } else if (a == "--setup-key-file") {
      opt.setupKeyFile = next();
    } else if (a == "--host-id") {
      opt.hostID = next();
    } else if (a == "--proxy-to") {
      opt.proxyTo = next();
    } else if (a == "--quiet") {
      opt.quiet = true;
    } else if (a == "--web-port") {
      std::string v = next();
      char* end = nullptr;
      errno = 0;
      unsigned long port = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0 || port > 65535) {
        usage();
        return 2;
      }
      opt.webPort = static_cast<std::uint16_t>(port);
    } else if (a == "--web-modules") {
      opt.webModulesDir = next();
    } else if (a == "--gateway-read-rate") {
      std::string v = next();
      char* end = nullptr;
      errno = 0;
      opt.gatewayReadRate = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || v[0] == '-' || *end != '\0' || errno != 0) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (opt.certFile.empty() != opt.keyFile.empty()) {
    usage();
    return 2;
  }

  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  Standin standin(ioc, opt);
  try {
    standin.start();
  } catch (const std::exception& e) {
    std::cerr << "quillvex-standin: " << e.what() << "\n";
    return 1;
  }
  // Commands arrive on standard input; each runs on the I/O thread.
  std::thread([&ioc, &standin] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(ioc, [&standin, line] { standin.command(line); });
    }
    asio::post(ioc, [&ioc] { ioc.stop(); });
  }).detach();
  ioc.run();
  std::fflush(stdout);
  std::_Exit(0);
}
