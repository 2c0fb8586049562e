// The agent's WebSocket link to the gateway (ws or wss), on the agent's loop.
//
// A Link lives on a caller-given io_context and has no thread and no lock of
// its own: every call, every callback and every completion runs on the
// thread that runs that context (the loop). Calls from any other thread are
// not allowed. A link (and a dial) must not outlive its io_context; its
// pending operations hold its inner state, so destroying the handle while
// they are under way is safe.
//
// What goes out, in this order of precedence:
//   - the ordered queue (send): control messages, replies, a replay. Frames
//     leave in the order they were queued and are never dropped. While the
//     queue holds more than kOrderedQueueBound bytes the link starts no new
//     read from the gateway, so a gateway that does not read what it asks
//     for holds back its own requests instead of growing the queue;
//   - output sources (wake): one per session watched on this link. When the
//     ordered queue is empty the link asks the ready sources for their next
//     frame in turn (round-robin), one frame per turn.
// One frame is written at a time, as one whole WebSocket text message.
//
// The kernel keeps at most about kNotSentLowWater unsent bytes of the link
// (TCP_NOTSENT_LOWAT), so what is chosen next goes out next: an answer
// queued while a source floods waits behind that little, not behind
// megabytes of earlier output.
//
// The link counts as lost when (a) it has something to send and the socket
// accepts no byte, and the peer acknowledges none, for Limits::write
// ("write timed out"), or (b) nothing arrives for Limits::idle (a WebSocket
// ping goes out after half of it), or when a read or write fails, or the
// gateway closes it. A slow link that moves is never lost for being slow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/url.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace quillvex::agent {

// The cause wrapped by an error of a refused credential: a gateway handshake
// or a reconnect call answered 401 or 403. The error's own text is unchanged
// ("websocket handshake: declined with HTTP 401", "api returned 403");
// base::is recognises it.
extern const base::Error kTokenRejected;

// True for the HTTP statuses that refuse the agent's credential.
constexpr bool rejectsToken(int status) {
  return status == 401 || status == 403;
}

class Link {
 public:
  // One whole text message, shared and never changed (the same frame may be
  // sent on other links or to local viewers too).
  using Frame = std::shared_ptr<const std::string>;

  // Bytes of the ordered queue above which the link reads no further
  // message from the gateway until the queue drains below it again. Far
  // above a burst of replies and keep-alives; a scrollback replay (about
  // 350 KB as Base64 in JSON) fits with room to spare.
  static constexpr std::size_t kOrderedQueueBound = std::size_t{1} << 20;

  // TCP_NOTSENT_LOWAT of the link's socket: the kernel's unsent bytes are
  // kept about this small, so the link's own order decides what goes next.
  static constexpr int kNotSentLowWater = 16 * 1024;

  // The time limits of an open link.
  struct Limits {
    // With something to send, no progress (no byte accepted by the socket,
    // none acknowledged by the peer) for this long ends the link.
    std::chrono::milliseconds write{std::chrono::seconds(10)};
    // With nothing received for this long the link counts as dead. A
    // WebSocket ping goes out after half of it, which any RFC 6455 peer
    // answers, so only a link that has gone silent reaches the limit.
    std::chrono::milliseconds idle{std::chrono::seconds(90)};
  };

  // One session's output on this link. The link calls next() on the loop
  // whenever it may write and this source is ready; next() gives the frame
  // that follows the source's own cursor, or null when it has none now (the
  // source then leaves the ready set until it is woken again). next() must
  // not call into the link.
  class Source {
   public:
    virtual ~Source() = default;
    virtual Frame next() = 0;
  };

  // A dial in progress. cancel() ends it at once with "stopped"; the handler
  // still runs, once, on the loop (never inside cancel()). After the handler
  // has run, cancel() does nothing. Letting go of the Dial does not cancel
  // it. A name lookup under way when the dial ends finishes on Asio's own
  // resolver thread, unwaited for (its answer is then dropped); until it
  // does, the io_context still counts it as work.
  class Dial {
   public:
    virtual ~Dial() = default;
    virtual void cancel() = 0;
  };

  // The outcome of a dial: an open link, not yet started, or the error.
  using DialHandler = std::function<void(base::Result<std::unique_ptr<Link>>)>;

  // Opens the WebSocket at addr on ioc: resolve, TCP connect, for wss TLS
  // with the system's trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are
  // honoured), SNI and a certificate check of the host name, then the HTTP
  // upgrade with addr.target. No proxy, no subprotocol, no compression.
  // `limit` bounds the whole dial ("timeout"). Errors read "dial HOST:PORT:
  // CAUSE" with the host and port as written in the URL, never the address
  // with its token; a refused upgrade reads "websocket handshake: declined
  // with HTTP STATUS" after that prefix, wrapping kTokenRejected for 401 and
  // 403. The handler runs once, on the loop, never inside this call.
  static std::shared_ptr<Dial> dial(boost::asio::io_context& ioc, const GatewayAddress& addr,
                                    std::chrono::milliseconds limit, Limits limits,
                                    DialHandler handler);

  // Closes the link (as close()).
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Starts reading: each whole message (text or binary) from the gateway is
  // given to onMessage, one at a time; the view is valid only during the
  // call. onLost runs once when the link ends for any reason but close():
  // "write timed out", "write: CAUSE", or the read's error (the gateway
  // closed the link, the idle limit passed, a network error). A loss before
  // start() is reported by start(), posted. After close() no callback runs.
  // Either callback may close or destroy the link. Once.
  void start(std::function<void(std::string_view)> onMessage,
             std::function<void(const base::Error&)> onLost);

  // Queues one frame on the ordered queue. Never dropped while the link
  // lasts; after it has ended (lost or closed) the frame is discarded.
  void send(Frame frame);
  void send(std::string text) { send(std::make_shared<const std::string>(std::move(text))); }

  // Says that `source` has output: it joins the ready set (once, however
  // often it is woken) and is asked for frames in its turn. The link holds
  // it until it gives null, or the link ends.
  void wake(std::shared_ptr<Source> source);

  // Queues `frame` on the ordered queue every `interval` from now on, until
  // the link ends. Once.
  void startKeepAlive(std::chrono::milliseconds interval, std::string frame);

  // Closes the network connection without a WebSocket close message;
  // queued frames and ready sources are dropped; no callback runs after it.
  // A second call does nothing.
  void close();

  // True once the link has ended (lost or closed).
  bool ended() const;

  // Counters, for tests and benchmarks.
  struct Stats {
    std::uint64_t framesSent = 0;  // whole messages written
    std::uint64_t bytesSent = 0;   // their payload bytes
    std::size_t queuedBytes = 0;   // bytes on the ordered queue, not yet being written
    std::uint64_t readPauses = 0;  // times reading stopped for a full ordered queue
    std::size_t readySources = 0;  // sources in the ready set
  };
  Stats stats() const;

  class Impl;

 private:
  explicit Link(std::shared_ptr<Impl> impl);
  // Shared with its own pending operations, which may outlive the handle.
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillvex::agent
