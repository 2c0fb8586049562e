// The agent's WebSocket connection to the gateway (ws or wss).
//
// A connection is made by dialGateway and then used from several threads:
// one reader (the agent's connection thread), writers serialised by the
// caller (the agent's connMu), and closeNetwork from anywhere. Internally
// every operation runs on the connection's own I/O thread, which also
// answers the gateway's ping and close frames as RFC 6455 asks; so a read
// and a write may be in progress at the same time, as may TLS reads and
// writes, without sharing the stream between threads.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/url.h"
#include "base/error.h"

namespace quillvex::agent {

class GatewayConn {
 public:
  virtual ~GatewayConn() = default;

  // Blocks until one whole message (text or binary) arrives; returns its
  // payload. One reader at a time. Fails once the connection is closed,
  // lost, or the gateway closed it.
  virtual base::Result<std::string> read() = 0;

  // Sends text as one WebSocket text message; blocks until the network took
  // it or the write failed. Callers serialise their writes; a write may run
  // alongside a read. No time limit.
  virtual base::Result<void> writeText(std::string_view text) = 0;

  // Closes the network connection without a WebSocket close message; a
  // blocked read or write then fails. Any thread; a second call does nothing.
  virtual void closeNetwork() = 0;
};

// Opens the WebSocket at addr: TCP connect, for wss TLS with the system's
// trusted roots (SSL_CERT_FILE and SSL_CERT_DIR are honoured), SNI and a
// certificate check of the host name, then the HTTP upgrade with addr.target.
// No proxy, no subprotocol, no compression. `limit` bounds the whole dial; a
// stop request aborts it at once. Errors read "dial HOST:PORT: CAUSE" with the
// host and port as written in the URL, never the address with its token.
base::Result<std::unique_ptr<GatewayConn>> dialGateway(const GatewayAddress& addr,
                                                       std::stop_token stop,
                                                       std::chrono::milliseconds limit);

}  // namespace quillvex::agent
