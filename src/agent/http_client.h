// The HTTP client of the agent's two API calls (registration and reconnect).
//
// One request per connection, http or https, through the environment's
// proxy when its rules ask for one (agent/proxy.h): an http request goes to
// the proxy in absolute form, an https request through a CONNECT tunnel.
// TLS always verifies the server against the system's trusted roots and its
// host name. One deadline covers a whole request (connect, proxy tunnel, TLS,
// request and answer); a cancel ends a request at once. The asynchronous
// form runs on the caller's io_context; the blocking one runs the same code
// on a private io_context.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "agent/proxy.h"
#include "base/error.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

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

// One request in progress (httpAsync). cancel() ends it at once with
// "METHOD URL: stopped"; the handler still runs, once, on the loop (never
// inside cancel()). After the handler has run, cancel() does nothing.
class HttpCall {
 public:
  virtual ~HttpCall() = default;
  virtual void cancel() = 0;
};

using HttpHandler = std::function<void(base::Result<HttpResponse>)>;

// Sends req and reads the answer, on ioc: every step runs on the thread that
// runs ioc (the loop), but name resolution, which Asio hands to a private
// thread of its own because getaddrinfo cannot be called without blocking.
// The body is read only when the status is `readBodyOn`; otherwise the
// connection is closed after the header. The handler runs once, on the
// loop, never inside this call, with the answer or the failure:
// "create request: CAUSE" when the URL is unusable (not http or https,
// unparsable), "proxy: CAUSE" when the environment's proxy setting is,
// otherwise "METHOD URL: CAUSE" where CAUSE is "STEP: ERROR" for the step
// that failed (resolve, connect, proxy, tls handshake, write, read), "timed
// out after LIMIT" when `limit` passed first, or "stopped" (cancel()).
std::shared_ptr<HttpCall> httpAsync(boost::asio::io_context& ioc, const HttpRequest& req,
                                    const ProxyEnv& proxy, int readBodyOn,
                                    std::chrono::milliseconds limit, HttpHandler handler);

// httpAsync run to its end on the calling thread (on a private io_context),
// for callers that may block (the register command). A stop request ends it
// with "METHOD URL: stopped", or "stopped" when it came before the request.
base::Result<HttpResponse> httpDo(const HttpRequest& req, const ProxyEnv& proxy,
                                  std::stop_token stop, int readBodyOn,
                                  std::chrono::milliseconds limit = kHttpLimit);

}  // namespace quillvex::agent
