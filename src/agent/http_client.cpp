#include "agent/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "agent/net_detail.h"
#include "base/base64.h"
#include "base/quote.h"

namespace quillvex::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Percent-decoding of user information ("%40" in a proxy password).
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "30s", or "250ms" for a limit that is not whole seconds.
std::string formatLimit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

// One request from connect to answer, on the caller's io_context. Every
// step's handler holds the exchange (shared_from_this); the outcome is
// handed to the caller's handler by a posted call, once, and a step that
// completes after it (cut short by cancel or the deadline) does nothing.
class Exchange final : public HttpCall, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& ioc, HttpRequest req, URL url, std::optional<URL> proxy,
           int readBodyOn, HttpHandler handler)
      : ioc_(ioc),
        req_(std::move(req)),
        url_(std::move(url)),
        proxy_(std::move(proxy)),
        readBodyOn_(readBodyOn),
        handler_(std::move(handler)) {}

  void begin(std::chrono::milliseconds limit) {
    // One deadline over every step; cancelled when the exchange finishes.
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this(), limit](beast::error_code ec) {
      if (!ec) self->finish(base::fail("timed out after " + formatLimit(limit)));
    });
    const URL& first = proxy_ ? *proxy_ : url_;
    std::string port = first.port.empty() ? (first.scheme == "https" ? "443" : "80") : first.port;
    // Name resolution runs on a private thread of Asio's (getaddrinfo
    // cannot be called without blocking); a cancel does not wait for it.
    resolver_.async_resolve(
        first.host, port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type eps) {
          if (self->finished_) return;
          if (ec) return self->fail("resolve", ec);
          self->connect(eps);
        });
  }

  void cancel() override { finish(base::fail("stopped")); }

 private:
  std::string originPort() const {
    return url_.port.empty() ? (url_.scheme == "https" ? "443" : "80") : url_.port;
  }

  // The Proxy-Authorization value from the proxy URL's user information.
  std::optional<std::string> proxyAuth() const {
    if (!proxy_ || proxy_->userinfo.empty()) return std::nullopt;
    return "Basic " + base::base64Encode(unescape(proxy_->userinfo));
  }

  void connect(const tcp::resolver::results_type& eps) {
    tcp_.async_connect(eps,
                       [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                         if (self->finished_) return;
                         if (ec) return self->fail("connect", ec);
                         if (self->proxy_ && self->url_.scheme == "https") return self->tunnel();
                         self->afterConnect();
                       });
  }

  // CONNECT through the proxy, then TLS inside the tunnel.
  void tunnel() {
    std::string authority =
        url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    authority += ":" + originPort();
    connectReq_.method(http::verb::connect);
    connectReq_.target(authority);
    connectReq_.version(11);
    connectReq_.set(http::field::host, authority);
    if (auto auth = proxyAuth()) connectReq_.set(http::field::proxy_authorization, *auth);
    http::async_write(
        tcp_, connectReq_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
          if (self->finished_) return;
          if (ec) return self->fail("proxy", ec);
          self->connectRes_.skip(true);  // a CONNECT answer has no body
          http::async_read_header(
              self->tcp_, self->buf_, self->connectRes_,
              [self](beast::error_code rec, std::size_t) {
                if (self->finished_) return;
                if (rec) return self->fail("proxy", rec);
                const int status = self->connectRes_.get().result_int();
                if (status != 200) {
                  return self->finish(
                      base::fail("proxy: CONNECT answered HTTP " + std::to_string(status)));
                }
                self->afterConnect();
              });
        });
  }

  void afterConnect() {
    if (url_.scheme != "https") return exchange(tcp_);
    if (buf_.size() > 0) return finish(base::fail("proxy: unexpected data after CONNECT"));
    tls_.emplace(std::move(tcp_), tlsCtx_);
    if (auto r = detail::prepareTls(*tls_, url_.host); !r) return finish(base::fail(r.error()));
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [self = shared_from_this()](beast::error_code ec) {
                            if (self->finished_) return;
                            if (ec) return self->fail("tls handshake", ec);
                            self->exchange(*self->tls_);
                          });
  }

  // Writes the request and reads the answer on stream (plain or TLS), a
  // member of this exchange.
  template <class Stream>
  void exchange(Stream& stream) {
    request_.method_string(req_.method);
    bool viaHttpProxy = proxy_ && url_.scheme == "http";
    request_.target(viaHttpProxy ? "http://" + url_.hostPort + url_.requestTarget()
                                 : url_.requestTarget());
    request_.version(11);
    request_.set(http::field::host, url_.hostPort);
    for (const auto& [k, v] : req_.headers) request_.set(k, v);
    if (viaHttpProxy) {
      if (auto auth = proxyAuth()) request_.set(http::field::proxy_authorization, *auth);
    }
    request_.keep_alive(false);
    request_.body() = req_.body;
    request_.prepare_payload();
    http::async_write(
        stream, request_, [self = shared_from_this(), &stream](beast::error_code ec, std::size_t) {
          if (self->finished_) return;
          if (ec) return self->fail("write", ec);
          self->response_.body_limit(16 * 1024 * 1024);
          http::async_read_header(
              stream, self->buf_, self->response_,
              [self, &stream](beast::error_code rec, std::size_t) {
                if (self->finished_) return;
                if (rec) return self->fail("read", rec);
                int status = self->response_.get().result_int();
                if (status != self->readBodyOn_) return self->finish(HttpResponse{status, {}});
                http::async_read(
                    stream, self->buf_, self->response_,
                    [self, status](beast::error_code bec, std::size_t) {
                      if (self->finished_) return;
                      if (bec) return self->fail("read", bec);
                      self->finish(HttpResponse{status, std::move(self->response_.get().body())});
                    });
              });
        });
  }

  void fail(const char* step, beast::error_code ec) {
    finish(base::fail(detail::stepError(step, ec)));
  }

  // The exchange's one outcome: the network connection is closed, every
  // timer stopped, and the handler called by a posted call.
  void finish(base::Result<HttpResponse> r) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    if (tls_) {
      beast::get_lowest_layer(*tls_).socket().close(ignored);
    } else {
      tcp_.socket().close(ignored);
    }
    if (!r) r = base::fail(base::wrap(req_.method + " " + req_.url, r.error()));
    asio::post(ioc_, [handler = std::move(handler_), r = std::move(r)]() mutable {
      handler(std::move(r));
    });
  }

  asio::io_context& ioc_;
  const HttpRequest req_;
  const URL url_;
  const std::optional<URL> proxy_;
  const int readBodyOn_;
  HttpHandler handler_;
  asio::ssl::context tlsCtx_ = detail::makeClientTlsContext();
  tcp::resolver resolver_{ioc_};
  beast::tcp_stream tcp_{ioc_};
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  beast::flat_buffer buf_;
  http::request<http::empty_body> connectReq_;
  http::response_parser<http::empty_body> connectRes_;
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> response_;
  asio::steady_timer deadline_{ioc_};
  bool finished_ = false;
};

// A call that failed before it began (an unusable URL or proxy setting):
// the handler gets the error by a posted call.
class FailedCall final : public HttpCall {
 public:
  void cancel() override {}
};

}  // namespace

base::Result<URL> requestURL(std::string_view text) {
  auto url = parseURL(text);
  if (!url) return base::fail(base::wrap("create request", url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return base::fail("create request: unsupported protocol scheme " + base::quote(url->scheme));
  }
  if (url->host.empty()) return base::fail("create request: no host in request URL");
  return url;
}

namespace {

// Where a request goes: its URL, checked, and the proxy the environment
// names for it, if any.
base::Result<std::pair<URL, std::optional<URL>>> route(const HttpRequest& req,
                                                       const ProxyEnv& proxyEnv) {
  auto url = requestURL(req.url);
  if (!url) return base::fail(url.error());
  auto proxy = proxyFor(proxyEnv, url->scheme, url->host,
                        url->port.empty() ? (url->scheme == "https" ? "443" : "80") : url->port);
  if (!proxy) return base::fail(base::wrap("proxy", proxy.error()));
  return std::pair{std::move(*url), std::move(*proxy)};
}

}  // namespace

std::shared_ptr<HttpCall> httpAsync(asio::io_context& ioc, const HttpRequest& req,
                                    const ProxyEnv& proxyEnv, int readBodyOn,
                                    std::chrono::milliseconds limit, HttpHandler handler) {
  auto where = route(req, proxyEnv);
  if (!where) {
    asio::post(ioc,
               [handler = std::move(handler), err = where.error()] { handler(base::fail(err)); });
    return std::make_shared<FailedCall>();
  }
  auto call = std::make_shared<Exchange>(ioc, req, std::move(where->first),
                                         std::move(where->second), readBodyOn, std::move(handler));
  call->begin(limit);
  return call;
}

base::Result<HttpResponse> httpDo(const HttpRequest& req, const ProxyEnv& proxyEnv,
                                  std::stop_token stop, int readBodyOn,
                                  std::chrono::milliseconds limit) {
  if (auto where = route(req, proxyEnv); !where) return base::fail(where.error());
  if (stop.stop_requested()) return base::fail("stopped");
  asio::io_context ioc{1};
  std::optional<base::Result<HttpResponse>> result;
  auto call = httpAsync(ioc, req, proxyEnv, readBodyOn, limit,
                        [&](base::Result<HttpResponse> r) { result = std::move(r); });
  // Posted, so that the cancel runs on the thread that runs the context.
  std::stop_callback onStop(stop, [&] { asio::post(ioc, [call] { call->cancel(); }); });
  ioc.run();
  if (!result) return base::fail("request did not finish");
  return std::move(*result);
}

}  // namespace quillvex::agent
