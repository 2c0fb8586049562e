// The HTTP client of the agent's two API calls (registration and reconnect).
//
// One request per connection, http or https, through the environment's
// proxy when its rules ask for one (agent/proxy.h): an http request goes to
// the proxy in absolute form, an https request through a CONNECT tunnel.
// TLS always verifies the server against the system's trusted roots and its
// host name. One deadline covers a whole request (connect, proxy tunnel, TLS,
// request and answer); the stop signal ends a request at once.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/proxy.h"
#include "base/error.h"

namespace quillvex::agent {

// The deadline of one API call, from the first connect to the end of the
// answer. An API that accepts a call and never answers must not stop the
// caller (the reconnect cycle) for good.
inline constexpr std::chrono::milliseconds kHttpLimit{std::chrono::seconds(30)};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Host and Content-Length
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string body;  // read only when the status was the one asked for
};

// The URL of a request, checked: http or https with a host. Failures read
// "create request: CAUSE".
base::Result<URL> requestURL(std::string_view url);

// Sends req and reads the answer. The body is read only when the status is
// `readBodyOn`; otherwise the connection is closed after the header.
// Failures: "create request: CAUSE" when the URL is unusable (not http or
// https, unparsable), otherwise "METHOD URL: CAUSE" where CAUSE is "STEP:
// ERROR" for the step that failed (resolve, connect, proxy, tls handshake,
// write, read), "timed out after LIMIT" when `limit` passed first, or
// "stopped".
base::Result<HttpResponse> httpDo(const HttpRequest& req, const ProxyEnv& proxy,
                                  std::stop_token stop, int readBodyOn,
                                  std::chrono::milliseconds limit = kHttpLimit);

}  // namespace quillvex::agent
