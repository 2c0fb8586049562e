// URLs as the agent uses them: the generic syntax of RFC 3986, the URL query
// form of the gateway's token, and the WebSocket address of the gateway.
//
// The gateway's WebSocket address carries the agent token. It exists only in
// a GatewayAddress and on the wire; nothing here puts it into an error text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillvex::agent {

// A URL split by the generic syntax of RFC 3986. Parts are kept as written,
// except the scheme, which is lower-cased.
struct URL {
  std::string scheme;  // lower case; empty when none
  bool hasAuthority = false;
  std::string userinfo;  // before '@', without it
  std::string hostPort;  // the host with its port as written ("h:8080", "[::1]:9")
  std::string host;      // the host name or address, IPv6 without brackets
  std::string port;      // the port digits, empty when none
  std::string path;
  std::string query;     // without '?'
  std::string fragment;  // without '#'

  // The path and query as an HTTP request target ("/" for an empty path).
  std::string requestTarget() const;
};

// Splits text. Fails with "parse \"TEXT\": REASON" for a missing scheme
// before ':', control characters, a host with characters a host cannot hold,
// or a port that is not a number up to 65535.
base::Result<URL> parseURL(std::string_view text);

// URL query form: letters, digits and "-_.~" kept, a blank as '+', every
// other byte as '%' and two upper-case hex digits.
std::string queryEscape(std::string_view text);

// Where a dial goes: built from the configured gateway URL and the token.
struct GatewayAddress {
  bool secure = false;   // wss (TLS) or ws
  std::string host;      // for the TCP connection, SNI and certificate checks
  std::string port;      // numeric; 443 or 80 when the URL names none
  std::string hostPort;  // the host with its port as written; the only part errors name
  std::string target;    // "/ws/agent?token=..." (secret: never logged)
};

// The gateway's WebSocket address for gatewayURL: wss when its scheme is https
// or wss (any letter case), ws otherwise; the URL's host and port; the path
// /ws/agent; the token as the only query parameter. The URL's user
// information, path, query and fragment are dropped. Parse errors are
// returned unchanged.
base::Result<GatewayAddress> gatewayAddress(std::string_view gatewayURL, std::string_view token);

}  // namespace quillvex::agent
