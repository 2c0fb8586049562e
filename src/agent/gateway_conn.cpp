#include "agent/gateway_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>
#include <thread>

#include "agent/net_detail.h"

namespace quillvex::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The connection over one kind of transport: PlainStream (ws) or TlsStream
// (wss). The stream is touched only on the I/O thread: by the dial, which runs
// the context on the dialling thread before the connection is handed out, and
// afterwards by io_, the connection's own thread.
template <class Next>
class WsConn final : public GatewayConn {
 public:
  explicit WsConn(const GatewayAddress& addr) : addr_(addr) {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      tls_.emplace(detail::makeClientTlsContext());
      ws_.emplace(ioc_, *tls_);
    } else {
      ws_.emplace(ioc_);
    }
  }

  ~WsConn() override {
    work_.reset();
    closeNetwork();
    if (io_.joinable()) io_.join();
  }

  // Runs the dial's steps on the calling thread; a failed step's error names it.
  base::Result<void> dial(std::stop_token stop, std::chrono::milliseconds limit) {
    asio::steady_timer deadline(ioc_, limit);
    deadline.async_wait([this](beast::error_code ec) {
      if (!ec) abortDial("timeout");
    });
    // Posted, so that the abort runs on the thread that runs the context.
    std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { abortDial("stopped"); }); });

    std::optional<base::Result<void>> result;
    auto finish = [&](base::Result<void> r) {
      if (!result) result = std::move(r);
      dialing_ = false;  // a late timeout or stop leaves the outcome alone
      deadline.cancel();
    };
    auto fail = [&](const char* step, beast::error_code ec) {
      finish(std::unexpected(abort_ ? base::Error(abort_) : detail::stepError(step, ec)));
    };
    auto upgrade = [&] {
      const std::string& host = addr_.hostPort.empty() ? addr_.host : addr_.hostPort;
      ws_->async_handshake(response_, host, addr_.target, [&](beast::error_code ec) {
        if (ec == websocket::error::upgrade_declined && !abort_) {
          return finish(std::unexpected(base::Error("websocket handshake: declined with HTTP " +
                                                    std::to_string(response_.result_int()))));
        }
        if (ec || abort_) return fail("websocket handshake", ec);
        finish({});
      });
    };
    auto secure = [&] {
      if constexpr (std::is_same_v<Next, TlsStream>) {
        if (auto r = detail::prepareTls(ws_->next_layer(), addr_.host); !r) return finish(r);
        ws_->next_layer().async_handshake(asio::ssl::stream_base::client,
                                          [&](beast::error_code ec) {
                                            if (ec || abort_) return fail("tls handshake", ec);
                                            upgrade();
                                          });
      } else {
        upgrade();
      }
    };
    resolver_.async_resolve(addr_.host, addr_.port,
                            [&](beast::error_code ec, tcp::resolver::results_type endpoints) {
                              if (ec || abort_) return fail("resolve", ec);
                              beast::get_lowest_layer(*ws_).async_connect(
                                  endpoints, [&](beast::error_code cec, const tcp::endpoint&) {
                                    if (cec || abort_) return fail("connect", cec);
                                    secure();
                                  });
                            });
    ioc_.run();
    ioc_.restart();
    dialing_ = false;  // (also when run() ended without an outcome)
    if (!result || !*result) {
      return std::unexpected(result ? result->error() : base::Error("dial did not finish"));
    }

    // Connected: no time limits from here on (the agent sets none), and the
    // I/O thread takes over the stream.
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    work_.emplace(ioc_.get_executor());
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  base::Result<std::string> read() override {
    detail::Completion c;
    beast::error_code ec;
    asio::post(ioc_, [&] {
      ws_->async_read(rbuf_, [&](beast::error_code rec, std::size_t) {
        ec = rec;
        c.done();
      });
    });
    c.wait();
    if (ec) return std::unexpected(base::Error(ec.message()));
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    return msg;
  }

  base::Result<void> writeText(std::string_view text) override {
    detail::Completion c;
    beast::error_code ec;
    asio::post(ioc_, [&] {
      ws_->text(true);
      ws_->async_write(asio::buffer(text.data(), text.size()),
                       [&](beast::error_code wec, std::size_t) {
                         ec = wec;
                         c.done();
                       });
    });
    c.wait();
    if (ec) return std::unexpected(base::Error(ec.message()));
    return {};
  }

  void closeNetwork() override {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      auto& sock = beast::get_lowest_layer(*ws_).socket();
      sock.shutdown(tcp::socket::shutdown_both, ignored);
      sock.close(ignored);
    });
  }

 private:
  GatewayAddress addr_;
  asio::io_context ioc_{1};
  std::optional<asio::ssl::context> tls_;
  tcp::resolver resolver_{ioc_};
  std::optional<websocket::stream<Next>> ws_;
  websocket::response_type response_;
  beast::flat_buffer rbuf_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
  // Cuts a dial short: every pending step then completes with an error, which
  // abort_ explains. Runs on the thread that runs the context; does nothing
  // once the dial is over (a late stop request).
  void abortDial(const char* why) {
    if (!dialing_ || abort_) return;
    abort_ = why;
    resolver_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  const char* abort_ = nullptr;  // why the dial was cut short
  bool dialing_ = true;          // false once dial() returned
};

template <class Next>
base::Result<std::unique_ptr<GatewayConn>> dialWith(const GatewayAddress& addr,
                                                    std::stop_token stop,
                                                    std::chrono::milliseconds limit) {
  auto conn = std::make_unique<WsConn<Next>>(addr);
  if (auto r = conn->dial(std::move(stop), limit); !r) {
    return std::unexpected(base::wrap("dial " + addr.hostPort, r.error()));
  }
  return std::unique_ptr<GatewayConn>(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<GatewayConn>> dialGateway(const GatewayAddress& addr,
                                                       std::stop_token stop,
                                                       std::chrono::milliseconds limit) {
  if (addr.secure) return dialWith<TlsStream>(addr, std::move(stop), limit);
  return dialWith<PlainStream>(addr, std::move(stop), limit);
}

}  // namespace quillvex::agent
