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
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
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
//
// The send queue and the link's end (fault_, closed_) are guarded by qmu_, a
// leaf; the members marked "I/O thread" are touched only there.
template <class Next>
class WsConn final : public GatewayConn {
 public:
  WsConn(const GatewayAddress& addr, Limits limits) : addr_(addr), limits_(limits) {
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
  base::Result<> dial(std::stop_token stop, std::chrono::milliseconds limit) {
    asio::steady_timer deadline(ioc_, limit);
    deadline.async_wait([this](beast::error_code ec) {
      if (!ec) abortDial("timeout");
    });
    // Posted, so that the abort runs on the thread that runs the context.
    std::stop_callback onStop(stop, [this] { asio::post(ioc_, [this] { abortDial("stopped"); }); });

    std::optional<base::Result<>> result;
    auto finish = [&](base::Result<> r) {
      if (!result) result = std::move(r);
      dialing_ = false;  // a late timeout or stop leaves the outcome alone
      deadline.cancel();
    };
    auto fail = [&](const char* step, beast::error_code ec) {
      finish(base::fail(abort_ ? base::Error(abort_) : detail::stepError(step, ec)));
    };
    auto upgrade = [&] {
      const std::string& host = addr_.hostPort.empty() ? addr_.host : addr_.hostPort;
      ws_->async_handshake(response_, host, addr_.target, [&](beast::error_code ec) {
        if (ec == websocket::error::upgrade_declined && !abort_) {
          const int status = static_cast<int>(response_.result_int());
          std::string text = "websocket handshake: declined with HTTP " + std::to_string(status);
          if (rejectsToken(status)) return finish(base::fail(base::Error(text, kTokenRejected)));
          return finish(base::fail(std::move(text)));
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
      return base::fail(result ? result->error() : base::Error("dial did not finish"));
    }

    // Connected. The TCP layer's own timer is switched off: the WebSocket's
    // idle timeout (with keep-alive pings) notices a silent link, and each
    // write has its own deadline (writeNext).
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), limits_.idle, true});
    ws_->text(true);
    work_.emplace(ioc_.get_executor());
    try {
      io_ = std::thread([this] { ioc_.run(); });
    } catch (const std::system_error& e) {
      work_.reset();
      return base::fail(std::string("start connection thread: ") + e.what());
    }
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
    if (ec) {
      std::lock_guard lock(qmu_);
      if (fault_) return base::fail(*fault_);
      return base::fail(ec.message());
    }
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    return msg;
  }

  using GatewayConn::send;
  base::Result<> send(std::shared_ptr<const std::string> frame,
                      std::chrono::milliseconds roomWait) override {
    const std::size_t n = frame->size();
    std::unique_lock lock(qmu_);
    auto fits = [&] { return queued_ + n <= kSendQueueBytes; };
    if (!fits() && roomWait.count() > 0 && !endedLocked()) {
      ++roomWaiters_;
      roomFreed_.wait_for(lock, roomWait, [&] { return endedLocked() || fits(); });
      --roomWaiters_;
    }
    if (endedLocked()) return base::fail(endErrorLocked());
    if (!fits()) {
      endLocked(base::Error(std::string(kFaultQueueFull)));
      lock.unlock();
      roomFreed_.notify_all();
      asio::post(ioc_, [this] { shutDown(); });
      return base::fail(std::string(kFaultQueueFull));
    }
    queued_ += n;
    queue_.push_back(std::move(frame));
    if (writing_) return {};
    writing_ = true;
    lock.unlock();
    asio::post(ioc_, [this] { writeNext(); });
    return {};
  }

  void startKeepAlive(std::chrono::milliseconds interval, std::string frame) override {
    asio::post(ioc_, [this, interval, frame = std::move(frame)]() mutable {
      keepAliveInterval_ = interval;
      keepAliveFrame_ = std::make_shared<const std::string>(std::move(frame));
      armKeepAlive();
    });
  }

  void abort(base::Error why) override {
    {
      std::lock_guard lock(qmu_);
      if (endedLocked()) return;
      endLocked(std::move(why));
    }
    roomFreed_.notify_all();
    asio::post(ioc_, [this] { shutDown(); });
  }

  std::optional<base::Error> fault() override {
    std::lock_guard lock(qmu_);
    return fault_;
  }

  void closeNetwork() override {
    {
      std::lock_guard lock(qmu_);
      closed_ = true;
    }
    roomFreed_.notify_all();
    asio::post(ioc_, [this] { shutDown(); });
  }

 private:
  // True once the link has ended (closed, or a fault). REQUIRES: qmu_ held.
  bool endedLocked() const { return closed_ || fault_.has_value(); }
  base::Error endErrorLocked() const { return fault_ ? *fault_ : base::Error("not connected"); }
  // Records the fault that ends the link. REQUIRES: qmu_ held, not ended.
  void endLocked(base::Error why) { fault_ = std::move(why); }

  // I/O thread: writes the next queued frame, if any, with its deadline.
  void writeNext() {
    {
      std::lock_guard lock(qmu_);
      if (down_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    inWrite_ = true;
    writeStart_ = std::chrono::steady_clock::now();
    armWriteTimer();
    ws_->async_write(asio::buffer(*current_), [this](beast::error_code ec, std::size_t) {
      inWrite_ = false;
      bool waiters;
      {
        std::lock_guard lock(qmu_);
        queued_ -= current_->size();
        waiters = roomWaiters_ > 0;
      }
      current_.reset();
      if (waiters) roomFreed_.notify_all();
      // A write cut short because the stream was closed under it (our own
      // close, or the WebSocket's idle timeout) is no fault of its own: the
      // read reports why the link ended.
      if (ec == asio::error::operation_aborted) return closeNetwork();
      if (ec) return abort(base::Error("write: " + ec.message()));
      writeNext();
    });
  }

  // I/O thread: one timer serves every write's deadline. It is armed for the
  // deadline of the write in progress; when it fires for a write that has
  // completed meanwhile it re-arms for the current one, and it lapses while
  // nothing is being written. So a frame costs no timer operation of its own.
  void armWriteTimer() {
    if (writeTimerArmed_ || down_) return;
    writeTimerArmed_ = true;
    writeTimer_.expires_at(writeStart_ + limits_.write);
    writeTimer_.async_wait([this](beast::error_code ec) {
      writeTimerArmed_ = false;
      if (ec || down_ || !inWrite_) return;
      if (std::chrono::steady_clock::now() - writeStart_ >= limits_.write) {
        return abort(base::Error(std::string(kFaultWriteTimedOut)));
      }
      armWriteTimer();
    });
  }

  // I/O thread: the next keep-alive tick.
  void armKeepAlive() {
    if (down_) return;
    keepAliveTimer_.expires_after(keepAliveInterval_);
    keepAliveTimer_.async_wait([this](beast::error_code ec) {
      if (ec || down_) return;
      if (!send(keepAliveFrame_, std::chrono::milliseconds(0))) return;
      armKeepAlive();
    });
  }

  // I/O thread: closes the network connection and stops every timer, so that
  // the context runs out of work; queued frames are dropped.
  void shutDown() {
    if (down_) return;
    down_ = true;
    writeTimer_.cancel();
    keepAliveTimer_.cancel();
    // Both limits off: this cancels the WebSocket's own idle timer.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(*ws_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    std::lock_guard lock(qmu_);
    queue_.clear();
    queued_ = current_ ? current_->size() : 0;
  }

  GatewayAddress addr_;
  const Limits limits_;
  asio::io_context ioc_{1};
  std::optional<asio::ssl::context> tls_;
  tcp::resolver resolver_{ioc_};
  std::optional<websocket::stream<Next>> ws_;
  websocket::response_type response_;
  beast::flat_buffer rbuf_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;

  // The send queue; guarded by qmu_.
  std::mutex qmu_;
  std::condition_variable roomFreed_;  // a write completed, or the link ended
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_ = 0;  // bytes in queue_ and in the frame being written
  bool writing_ = false;    // the I/O thread is writing, or a writeNext is posted
  int roomWaiters_ = 0;     // senders waiting for room
  std::optional<base::Error> fault_;
  bool closed_ = false;

  // I/O thread.
  std::shared_ptr<const std::string> current_;  // the frame being written
  bool inWrite_ = false;
  std::chrono::steady_clock::time_point writeStart_;
  asio::steady_timer writeTimer_{ioc_};
  bool writeTimerArmed_ = false;
  asio::steady_timer keepAliveTimer_{ioc_};
  std::chrono::milliseconds keepAliveInterval_{0};
  std::shared_ptr<const std::string> keepAliveFrame_;
  bool down_ = false;  // shutDown ran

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
                                                    std::chrono::milliseconds limit,
                                                    GatewayConn::Limits limits) {
  auto conn = std::make_unique<WsConn<Next>>(addr, limits);
  if (auto r = conn->dial(std::move(stop), limit); !r) {
    return base::fail(base::wrap("dial " + addr.hostPort, r.error()));
  }
  return std::unique_ptr<GatewayConn>(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<GatewayConn>> dialGateway(const GatewayAddress& addr,
                                                       std::stop_token stop,
                                                       std::chrono::milliseconds limit,
                                                       GatewayConn::Limits limits) {
  if (addr.secure) return dialWith<TlsStream>(addr, std::move(stop), limit, limits);
  return dialWith<PlainStream>(addr, std::move(stop), limit, limits);
}

}  // namespace quillvex::agent
