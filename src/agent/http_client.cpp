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
#include <optional>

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

// One request from connect to answer. Every step runs on the caller's thread
// inside ioc_.run(); a stop request is posted to the same thread.
class Exchange {
 public:
  Exchange(const HttpRequest& req, const URL& url, std::optional<URL> proxy, int readBodyOn)
      : req_(req), url_(url), proxy_(std::move(proxy)), readBodyOn_(readBodyOn) {}

  base::Result<HttpResponse> run(std::stop_token stop, std::chrono::milliseconds limit) {
    std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { abort("stopped"); }); });
    // One deadline over every step; cancelled when the exchange finishes.
    deadline_.expires_after(limit);
    deadline_.async_wait([this, limit](beast::error_code ec) {
      if (!ec) abort("timed out after " + formatLimit(limit));
    });
    const URL& first = proxy_ ? *proxy_ : url_;
    std::string port = first.port.empty() ? (first.scheme == "https" ? "443" : "80") : first.port;
    resolver_.async_resolve(
        first.host, port, [this](beast::error_code ec, tcp::resolver::results_type eps) {
          if (ec || stopped_) return fail("resolve", ec);
          tcp_.async_connect(eps, [this](beast::error_code cec, const tcp::endpoint&) {
            if (cec || stopped_) return fail("connect", cec);
            if (proxy_ && url_.scheme == "https") return tunnel();
            afterConnect();
          });
        });
    ioc_.run();
    done_ = true;
    if (!result_) return base::fail("request did not finish");
    return std::move(*result_);
  }

 private:
  std::string originPort() const {
    return url_.port.empty() ? (url_.scheme == "https" ? "443" : "80") : url_.port;
  }

  // The Proxy-Authorization value from the proxy URL's user information.
  std::optional<std::string> proxyAuth() const {
    if (!proxy_ || proxy_->userinfo.empty()) return std::nullopt;
    return "Basic " + base::base64Encode(unescape(proxy_->userinfo));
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
    http::async_write(tcp_, connectReq_, [this](beast::error_code ec, std::size_t) {
      if (ec || stopped_) return fail("proxy", ec);
      connectRes_.skip(true);  // a CONNECT answer has no body
      http::async_read_header(tcp_, buf_, connectRes_, [this](beast::error_code rec, std::size_t) {
        if (rec || stopped_) return fail("proxy", rec);
        if (connectRes_.get().result_int() != 200) {
          return finish(base::fail("proxy: CONNECT answered HTTP " +
                                   std::to_string(connectRes_.get().result_int())));
        }
        afterConnect();
      });
    });
  }

  void afterConnect() {
    if (url_.scheme != "https") return exchange(tcp_);
    if (buf_.size() > 0) return finish(base::fail("proxy: unexpected data after CONNECT"));
    tls_.emplace(std::move(tcp_), tlsCtx_);
    if (auto r = detail::prepareTls(*tls_, url_.host); !r) return finish(base::fail(r.error()));
    tls_->async_handshake(asio::ssl::stream_base::client, [this](beast::error_code ec) {
      if (ec || stopped_) return fail("tls handshake", ec);
      exchange(*tls_);
    });
  }

  // Writes the request and reads the answer on stream (plain or TLS).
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
    http::async_write(stream, request_, [this, &stream](beast::error_code ec, std::size_t) {
      if (ec || stopped_) return fail("write", ec);
      response_.body_limit(16 * 1024 * 1024);
      http::async_read_header(
          stream, buf_, response_, [this, &stream](beast::error_code rec, std::size_t) {
            if (rec || stopped_) return fail("read", rec);
            int status = response_.get().result_int();
            if (status != readBodyOn_) return finish(HttpResponse{status, {}});
            http::async_read(stream, buf_, response_,
                             [this, status](beast::error_code bec, std::size_t) {
                               if (bec || stopped_) return fail("read", bec);
                               finish(HttpResponse{status, std::move(response_.get().body())});
                             });
          });
    });
  }

  void finish(base::Result<HttpResponse> r) {
    if (!result_) result_ = std::move(r);
    closeAll();
  }

  void fail(const char* step, beast::error_code ec) {
    finish(base::fail(stopped_ ? base::Error(why_) : detail::stepError(step, ec)));
  }

  // Cuts the exchange short (stop or deadline); the pending step then fails
  // with `why`. Does nothing once it has finished.
  void abort(std::string why) {
    if (done_ || stopped_ || result_) return;
    stopped_ = true;
    why_ = std::move(why);
    closeAll();
  }

  void closeAll() {
    deadline_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    if (tls_) {
      beast::get_lowest_layer(*tls_).socket().close(ignored);
    } else {
      tcp_.socket().close(ignored);
    }
  }

  const HttpRequest& req_;
  const URL& url_;
  std::optional<URL> proxy_;
  int readBodyOn_;
  asio::io_context ioc_{1};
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
  std::optional<base::Result<HttpResponse>> result_;
  bool stopped_ = false;  // cut short by abort(): why_ says why
  std::string why_;
  bool done_ = false;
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

base::Result<HttpResponse> httpDo(const HttpRequest& req, const ProxyEnv& proxyEnv,
                                  std::stop_token stop, int readBodyOn,
                                  std::chrono::milliseconds limit) {
  auto url = requestURL(req.url);
  if (!url) return base::fail(url.error());
  auto proxy = proxyFor(proxyEnv, url->scheme, url->host,
                        url->port.empty() ? (url->scheme == "https" ? "443" : "80") : url->port);
  if (!proxy) return base::fail(base::wrap("proxy", proxy.error()));
  if (stop.stop_requested()) return base::fail("stopped");
  Exchange ex(req, *url, *proxy, readBodyOn);
  auto res = ex.run(std::move(stop), limit);
  if (!res) return base::fail(base::wrap(req.method + " " + req.url, res.error()));
  return res;
}

}  // namespace quillvex::agent
