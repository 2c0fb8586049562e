// Pieces shared by the agent's two network translation units (the gateway
// WebSocket and the HTTP client). Internal to the agent module; it pulls in
// Asio and Beast, so only those two files include it.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <string>

#include "base/error.h"

namespace quillvex::agent::detail {

// A client TLS context that trusts the system's roots (SSL_CERT_FILE and
// SSL_CERT_DIR override them) and always verifies the peer.
inline boost::asio::ssl::context makeClientTlsContext() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(boost::asio::ssl::verify_peer);
  return ctx;
}

// Prepares a TLS client stream for `host` (no brackets): SNI for host names
// (not for IP addresses), and the check that the certificate names the host.
template <class SslStream>
base::Result<> prepareTls(SslStream& stream, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    return base::fail("tls: cannot set server name");
  }
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

// The text of a failed step: "STEP: MESSAGE".
inline base::Error stepError(const char* step, const boost::system::error_code& ec) {
  return base::Error(std::string(step) + ": " + ec.message());
}

}  // namespace quillvex::agent::detail
