#include "agent/link.h"

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <optional>
#include <type_traits>
#include <unordered_set>

#include "agent/net_detail.h"
#include "agent/tcp_progress.h"

namespace quillvex::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const base::Error kTokenRejected("agent token rejected");

// The interface of a link over one kind of transport (WsLink below). Lives
// as long as its handle or any of its pending operations, whichever is last.
class Link::Impl {
 public:
  virtual ~Impl() = default;
  virtual void start(std::function<void(std::string_view)> onMessage,
                     std::function<void(const base::Error&)> onLost) = 0;
  virtual void send(Frame frame) = 0;
  virtual void wake(std::shared_ptr<Source> source) = 0;
  virtual void startKeepAlive(std::chrono::milliseconds interval, std::string frame) = 0;
  virtual void close() = 0;
  virtual bool ended() const = 0;
  virtual Stats stats() const = 0;

  // The handle of an open link (the dial's outcome).
  static std::unique_ptr<Link> wrap(std::shared_ptr<Impl> impl) {
    return std::unique_ptr<Link>(new Link(std::move(impl)));
  }
};

namespace {

// See opened().
constexpr std::size_t kWriteBufferBytes = 64 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr std::string_view kFaultWriteTimedOut = "write timed out";

// How often a link with something to send looks for progress: often enough
// that a stall is noticed soon after the write limit, seldom enough to cost
// nothing (one getsockopt per tick, and only while a write waits).
std::chrono::milliseconds progressStep(std::chrono::milliseconds writeLimit) {
  return std::clamp(writeLimit / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

// The link over PlainStream (ws) or TlsStream (wss). Everything runs on the
// loop; a pending operation holds the object through shared_from_this.
template <class Next>
class WsLink final : public Link::Impl, public std::enable_shared_from_this<WsLink<Next>> {
 public:
  using Frame = Link::Frame;
  using Source = Link::Source;

  WsLink(asio::io_context& ioc, Link::Limits limits)
      : limits_(limits), progressTimer_(ioc), keepAliveTimer_(ioc) {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      tls_.emplace(detail::makeClientTlsContext());
      ws_.emplace(ioc, *tls_);
    } else {
      ws_.emplace(ioc);
    }
  }

  websocket::stream<Next>& ws() { return *ws_; }
  tcp::socket& socket() { return beast::get_lowest_layer(*ws_).socket(); }

  // Readies the open connection for its life as a link: the TCP layer's own
  // timer is switched off (the WebSocket's idle limit with its pings notices
  // a silent link, the progress check a stuck one), and the kernel is asked
  // to keep few unsent bytes.
  void opened() {
    beast::get_lowest_layer(*ws_).expires_never();
    ws_->set_option(
        websocket::stream_base::timeout{websocket::stream_base::none(), limits_.idle, true});
    ws_->text(true);
    // Frames are masked through a buffer of this size on their way to the
    // socket: one write of a whole output frame instead of sixteen.
    ws_->write_buffer_bytes(kWriteBufferBytes);
    const int lowat = Link::kNotSentLowWater;
    // Best effort: a kernel without it still works, with more sent late.
    (void)setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                     sizeof lowat);
    // A keystroke's echo goes out at once, not after the acknowledgement of
    // the frame before it.
    const int on = 1;
    (void)setsockopt(socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  // Closes the socket of a dial that did not finish.
  void abandon() {
    beast::error_code ignored;
    socket().close(ignored);
  }

  void start(std::function<void(std::string_view)> onMessage,
             std::function<void(const base::Error&)> onLost) override {
    if (started_ || closed_) return;
    started_ = true;
    onMessage_ = std::move(onMessage);
    onLost_ = std::move(onLost);
    if (lostBeforeStart_) {
      asio::post(ws_->get_executor(), [self = this->shared_from_this()] {
        if (self->closed_) return;
        auto onLost = std::move(self->onLost_);
        if (onLost) onLost(*self->lostBeforeStart_);
      });
      return;
    }
    readNext();
  }

  void send(Frame frame) override {
    if (ended_ || !frame) return;
    queued_ += frame->size();
    queue_.push_back(std::move(frame));
    writeNext();
  }

  void wake(std::shared_ptr<Source> source) override {
    if (ended_ || !source) return;
    if (readySet_.insert(source.get()).second) ready_.push_back(std::move(source));
    writeNext();
  }

  void startKeepAlive(std::chrono::milliseconds interval, std::string frame) override {
    if (ended_ || keepAliveFrame_) return;
    keepAliveInterval_ = interval;
    keepAliveFrame_ = std::make_shared<const std::string>(std::move(frame));
    armKeepAlive();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    shutDown();
    // The callbacks are let go outside of any call of theirs (close may be
    // called from one of them).
    asio::post(ws_->get_executor(), [self = this->shared_from_this()] {
      self->onMessage_ = nullptr;
      self->onLost_ = nullptr;
    });
  }

  bool ended() const override { return ended_; }

  Link::Stats stats() const override {
    Link::Stats s = stats_;
    s.queuedBytes = queued_;
    s.readySources = ready_.size();
    return s;
  }

 private:
  // Starts the read of the next message, unless the ordered queue is over
  // its bound: then reading waits until a write takes it below (writeNext).
  void readNext() {
    if (ended_ || !started_ || reading_) return;
    if (queued_ > Link::kOrderedQueueBound) {
      if (!readPaused_) ++stats_.readPauses;
      readPaused_ = true;
      return;
    }
    readPaused_ = false;
    reading_ = true;
    ws_->async_read(rbuf_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (self->ended_) return;
      if (ec) return self->lose(base::Error("read: " + ec.message()));
      const auto data = self->rbuf_.cdata();
      self->onMessage_(std::string_view(static_cast<const char*>(data.data()), data.size()));
      self->rbuf_.consume(self->rbuf_.size());
      self->readNext();
    });
  }

  // The frame to write next: the ordered queue's first, else the next ready
  // source's in turn; null when there is none.
  Frame nextFrame() {
    if (!queue_.empty()) {
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= f->size();
      if (readPaused_ && queued_ <= Link::kOrderedQueueBound) readNext();
      return f;
    }
    while (!ready_.empty()) {
      std::shared_ptr<Source> source = std::move(ready_.front());
      ready_.pop_front();
      if (Frame f = source->next()) {
        ready_.push_back(std::move(source));  // its next turn comes after the others'
        return f;
      }
      readySet_.erase(source.get());
    }
    return nullptr;
  }

  // Starts writing the next frame, unless a write is under way (its
  // completion comes back here) or there is nothing to write.
  void writeNext() {
    if (writing_ || ended_) return;
    Frame frame = nextFrame();
    if (!frame) return;
    writing_ = true;
    if (!progressArmed_) {
      // The first write after a pause: the wait for progress starts now.
      lastProgress_ = Clock::now();
      lastAcked_ = tcpBytesAcked(socket().native_handle());
      armProgress();
    }
    const std::size_t n = frame->size();
    ws_->async_write(asio::buffer(*frame), [self = this->shared_from_this(), frame, n](
                                               beast::error_code ec, std::size_t) {
      self->writing_ = false;
      if (self->ended_) return;
      if (ec) {
        // A write cut short by the WebSocket's idle limit is reported by
        // the read, when there is one, as the loss of a silent link.
        if (self->reading_ &&
            (ec == asio::error::operation_aborted || ec == beast::error::timeout)) {
          return;
        }
        return self->lose(base::Error("write: " + ec.message()));
      }
      ++self->stats_.framesSent;
      self->stats_.bytesSent += n;
      self->lastProgress_ = Clock::now();
      self->writeNext();
    });
  }

  // While a write waits, looks at intervals whether the link moves: the
  // peer acknowledged more bytes, or a write completed. No progress for the
  // write limit ends the link; a slow link that moves goes on.
  void armProgress() {
    progressArmed_ = true;
    progressTimer_.expires_after(progressStep(limits_.write));
    progressTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      self->progressArmed_ = false;
      if (ec || self->ended_ || !self->writing_) return;
      const auto now = Clock::now();
      auto acked = tcpBytesAcked(self->socket().native_handle());
      if (acked && acked != self->lastAcked_) {
        self->lastAcked_ = acked;
        self->lastProgress_ = now;
      } else if (now - self->lastProgress_ >= self->limits_.write) {
        return self->lose(base::Error(std::string(kFaultWriteTimedOut)));
      }
      self->armProgress();
    });
  }

  void armKeepAlive() {
    keepAliveTimer_.expires_after(keepAliveInterval_);
    keepAliveTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      self->send(self->keepAliveFrame_);
      self->armKeepAlive();
    });
  }

  // Ends the link for `why` and tells the owner (now, or at start()).
  void lose(base::Error why) {
    if (ended_) return;
    shutDown();
    if (!started_) {
      lostBeforeStart_ = std::move(why);
      return;
    }
    auto onLost = std::move(onLost_);
    if (onLost) onLost(why);
  }

  // Closes the network connection and stops every timer; queued frames and
  // ready sources are let go. Pending operations then complete with errors,
  // which ended_ makes them ignore.
  void shutDown() {
    if (ended_) return;
    ended_ = true;
    progressTimer_.cancel();
    keepAliveTimer_.cancel();
    // Both limits off: this cancels the WebSocket's own idle timer.
    ws_->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                    websocket::stream_base::none(), false});
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    queue_.clear();
    queued_ = 0;
    ready_.clear();
    readySet_.clear();
  }

  const Link::Limits limits_;
  std::optional<asio::ssl::context> tls_;  // for wss; outlives ws_
  std::optional<websocket::stream<Next>> ws_;

  std::function<void(std::string_view)> onMessage_;
  std::function<void(const base::Error&)> onLost_;
  bool started_ = false;
  bool ended_ = false;   // lost or closed: nothing more is read or written
  bool closed_ = false;  // close() was called: no callback runs
  std::optional<base::Error> lostBeforeStart_;

  // Reading.
  beast::flat_buffer rbuf_;
  bool reading_ = false;
  bool readPaused_ = false;  // held back by a full ordered queue

  // Writing: the ordered queue, the ready sources, the write in progress.
  std::deque<Frame> queue_;
  std::size_t queued_ = 0;  // bytes in queue_
  std::deque<std::shared_ptr<Source>> ready_;
  std::unordered_set<Source*> readySet_;  // the sources in ready_
  bool writing_ = false;

  // Progress of the writes (armProgress).
  asio::steady_timer progressTimer_;
  bool progressArmed_ = false;
  Clock::time_point lastProgress_;
  std::optional<std::uint64_t> lastAcked_;

  asio::steady_timer keepAliveTimer_;
  std::chrono::milliseconds keepAliveInterval_{0};
  Frame keepAliveFrame_;

  Link::Stats stats_;
};

// One dial: resolve, connect, TLS for wss, the WebSocket upgrade, under one
// deadline. Ends once: with the link, or with the error of the step that
// failed, or at once on cancel() or at the deadline.
template <class Next>
class DialOp final : public Link::Dial, public std::enable_shared_from_this<DialOp<Next>> {
 public:
  DialOp(asio::io_context& ioc, const GatewayAddress& addr, Link::Limits limits,
         Link::DialHandler handler)
      : ioc_(ioc),
        addr_(addr),
        handler_(std::move(handler)),
        link_(std::make_shared<WsLink<Next>>(ioc, limits)),
        resolver_(ioc),
        deadline_(ioc) {}

  void begin(std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->finish(base::fail("timeout"));
    });
    // Name resolution is the one step that cannot be made without blocking
    // (getaddrinfo): Asio runs it on a private thread of its own and hands
    // the answer back to the loop. A cancel or the deadline does not wait
    // for it.
    resolver_.async_resolve(addr_.host, addr_.port,
                            [self = this->shared_from_this()](
                                beast::error_code ec, tcp::resolver::results_type endpoints) {
                              if (self->done_) return;
                              if (ec) return self->fail("resolve", ec);
                              self->connect(endpoints);
                            });
  }

  void cancel() override { finish(base::fail("stopped")); }

 private:
  void connect(const tcp::resolver::results_type& endpoints) {
    beast::get_lowest_layer(link_->ws())
        .async_connect(endpoints, [self = this->shared_from_this()](beast::error_code ec,
                                                                    const tcp::endpoint&) {
          if (self->done_) return;
          if (ec) return self->fail("connect", ec);
          self->secure();
        });
  }

  // For wss: TLS with SNI and the host name check.
  void secure() {
    if constexpr (std::is_same_v<Next, TlsStream>) {
      auto& tls = link_->ws().next_layer();
      if (auto r = detail::prepareTls(tls, addr_.host); !r) return finish(base::fail(r.error()));
      tls.async_handshake(asio::ssl::stream_base::client,
                          [self = this->shared_from_this()](beast::error_code ec) {
                            if (self->done_) return;
                            if (ec) return self->fail("tls handshake", ec);
                            self->upgrade();
                          });
    } else {
      upgrade();
    }
  }

  // The HTTP upgrade. The Host field carries the port as written in the URL.
  void upgrade() {
    const std::string& host = addr_.hostPort.empty() ? addr_.host : addr_.hostPort;
    link_->ws().async_handshake(
        response_, host, addr_.target, [self = this->shared_from_this()](beast::error_code ec) {
          if (self->done_) return;
          if (ec == websocket::error::upgrade_declined) {
            const int status = static_cast<int>(self->response_.result_int());
            std::string text = "websocket handshake: declined with HTTP " + std::to_string(status);
            if (rejectsToken(status)) {
              return self->finish(base::fail(base::Error(text, kTokenRejected)));
            }
            return self->finish(base::fail(std::move(text)));
          }
          if (ec) return self->fail("websocket handshake", ec);
          self->link_->opened();
          self->finish(Link::Impl::wrap(self->link_));
        });
  }

  void fail(const char* step, beast::error_code ec) {
    finish(base::fail(detail::stepError(step, ec)));
  }

  // The dial's one outcome, handed to the handler by a posted call; a late
  // completion of a step that was cut short finds done_ and does nothing.
  void finish(base::Result<std::unique_ptr<Link>> result) {
    if (done_) return;
    done_ = true;
    deadline_.cancel();
    if (result) {
      link_.reset();  // the link's own now
    } else {
      // The stream stays here until the steps cut short have completed.
      resolver_.cancel();
      link_->abandon();
      result = base::fail(base::wrap("dial " + addr_.hostPort, result.error()));
    }
    asio::post(ioc_, [handler = std::move(handler_), result = std::move(result)]() mutable {
      handler(std::move(result));
    });
  }

  asio::io_context& ioc_;
  const GatewayAddress addr_;
  Link::DialHandler handler_;
  std::shared_ptr<WsLink<Next>> link_;  // until a successful outcome
  tcp::resolver resolver_;
  asio::steady_timer deadline_;
  websocket::response_type response_;
  bool done_ = false;
};

template <class Next>
std::shared_ptr<Link::Dial> dialWith(asio::io_context& ioc, const GatewayAddress& addr,
                                     std::chrono::milliseconds limit, Link::Limits limits,
                                     Link::DialHandler handler) {
  auto op = std::make_shared<DialOp<Next>>(ioc, addr, limits, std::move(handler));
  op->begin(limit);
  return op;
}

}  // namespace

std::shared_ptr<Link::Dial> Link::dial(asio::io_context& ioc, const GatewayAddress& addr,
                                       std::chrono::milliseconds limit, Limits limits,
                                       DialHandler handler) {
  if (addr.secure) return dialWith<TlsStream>(ioc, addr, limit, limits, std::move(handler));
  return dialWith<PlainStream>(ioc, addr, limit, limits, std::move(handler));
}

Link::Link(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Link::~Link() {
  impl_->close();
}

void Link::start(std::function<void(std::string_view)> onMessage,
                 std::function<void(const base::Error&)> onLost) {
  impl_->start(std::move(onMessage), std::move(onLost));
}

void Link::send(Frame frame) {
  impl_->send(std::move(frame));
}

void Link::wake(std::shared_ptr<Source> source) {
  impl_->wake(std::move(source));
}

void Link::startKeepAlive(std::chrono::milliseconds interval, std::string frame) {
  impl_->startKeepAlive(interval, std::move(frame));
}

void Link::close() {
  impl_->close();
}

bool Link::ended() const {
  return impl_->ended();
}

Link::Stats Link::stats() const {
  return impl_->stats();
}

}  // namespace quillvex::agent
