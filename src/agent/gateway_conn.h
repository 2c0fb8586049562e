// The agent's WebSocket connection to the gateway (ws or wss).
//
// A connection is made by dialGateway and then used from several threads:
// one reader (the agent's connection thread), any number of senders, and
// close/abort from anywhere. Internally every operation on the stream runs
// on the connection's own I/O thread, which also answers the gateway's ping
// and close frames as RFC 6455 asks; so a read and a write may be in
// progress at the same time, as may TLS reads and writes, without sharing the
// stream between threads.
//
// Sending never waits on the network: send() puts the frame on a send queue
// bounded by kSendQueueBytes and returns; the I/O thread writes the queued
// frames one after another, each as one whole text message, in the order
// they were queued. Each write has a deadline (Limits::write). A fault of the
// link seen on this side (a write past its deadline, a frame that finds no
// room, a failed write) ends the connection: the network connection is
// closed, every later send and the read fail with that fault's text.
//
// Locks: the send queue's mutex is a leaf, never held across a wait on the
// network or a call out of the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/link.h"  // kTokenRejected, rejectsToken
#include "agent/url.h"
#include "base/error.h"

namespace quillvex::agent {

// Bytes of frames queued on one connection and not yet written (the frame
// being written included). Large enough for the biggest single frame (a
// 256 KiB scrollback replay is about 350 KB as Base64 in JSON) many times
// over and for a burst of output while the network catches up; small enough
// that a stalled gateway costs a few MiB per agent.
inline constexpr std::size_t kSendQueueBytes = std::size_t{4} << 20;

// The fault texts of a connection that this side ended.
inline constexpr std::string_view kFaultWriteTimedOut = "write timed out";
inline constexpr std::string_view kFaultQueueFull = "send queue full";

class GatewayConn {
 public:
  // The time limits of an open connection.
  struct Limits {
    // A frame whose write has not completed within this ends the link.
    std::chrono::milliseconds write{std::chrono::seconds(10)};
    // With nothing received for this long the link counts as dead. A
    // WebSocket ping goes out after half of it, which any RFC 6455 peer
    // answers, so only a link that has gone silent (a vanished peer, a
    // dropped route with no reset) reaches the limit.
    std::chrono::milliseconds idle{std::chrono::seconds(90)};
  };

  virtual ~GatewayConn() = default;

  // Blocks until one whole message (text or binary) arrives; returns its
  // payload. One reader at a time. Fails once the connection is closed,
  // lost, or the gateway closed it; when this side ended it for a fault, the
  // error is that fault ("write timed out", "send queue full", "write: ...").
  virtual base::Result<std::string> read() = 0;

  // Queues text as one WebSocket text message and returns without waiting
  // on the network. When the queue has no room for it, waits up to
  // `roomWait` (zero: not at all) for the I/O thread to make room; with
  // still no room the link ends with "send queue full". Fails with "not
  // connected" once the connection was closed, or with the fault that ended
  // it. Any thread, the I/O thread included (with a zero roomWait).
  // The frame is shared, never changed: the same one may be queued on other
  // connections too (a session's output for every subscriber that sends it).
  virtual base::Result<> send(
      std::shared_ptr<const std::string> frame,
      std::chrono::milliseconds roomWait = std::chrono::milliseconds(0)) = 0;
  base::Result<> send(std::string text,
                      std::chrono::milliseconds roomWait = std::chrono::milliseconds(0)) {
    return send(std::make_shared<const std::string>(std::move(text)), roomWait);
  }

  // Queues `frame` every `interval` (from now on) on the I/O thread, without
  // a thread of its own, until a send fails or the connection closes. Once.
  virtual void startKeepAlive(std::chrono::milliseconds interval, std::string frame) = 0;

  // Ends the link for a fault of the peer's: as closeNetwork, but later
  // sends and the read fail with `why`. The first fault is the one kept;
  // after closeNetwork it does nothing.
  virtual void abort(base::Error why) = 0;

  // The fault that ended the link on this side, if one did (any thread).
  virtual std::optional<base::Error> fault() = 0;

  // Closes the network connection without a WebSocket close message; a
  // blocked read then fails and queued frames are dropped. Any thread; a
  // second call does nothing.
  virtual void closeNetwork() = 0;
};

// Opens the WebSocket at addr: TCP connect, for wss TLS with the system's
// trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), SNI and a
// certificate check of the host name, then the HTTP upgrade with addr.target.
// No proxy, no subprotocol, no compression. `limit` bounds the whole dial; a
// stop request aborts it at once. Errors read "dial HOST:PORT: CAUSE" with the
// host and port as written in the URL, never the address with its token; a
// connection thread that cannot be started is such an error too.
base::Result<std::unique_ptr<GatewayConn>> dialGateway(const GatewayAddress& addr,
                                                       std::stop_token stop,
                                                       std::chrono::milliseconds limit,
                                                       GatewayConn::Limits limits = {});

}  // namespace quillvex::agent
