// The environment's proxy settings for the agent's two HTTP API calls. The
// gateway's WebSocket never goes through a proxy.
//
// Rules: an https request uses HTTPS_PROXY (else https_proxy), an http
// request HTTP_PROXY (else http_proxy); NO_PROXY (else no_proxy) lists
// exceptions; localhost and loopback addresses are never proxied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/url.h"
#include "base/error.h"

namespace quillvex::agent {

struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY or http_proxy
  std::string httpsProxy;  // HTTPS_PROXY or https_proxy
  std::string noProxy;     // NO_PROXY or no_proxy

  // The process environment's settings (the upper-case name wins).
  static ProxyEnv fromEnvironment();
};

// True when NO_PROXY or the loopback rule exempts host (no brackets) and port.
// NO_PROXY is a comma-separated list of "*" (everything), host names ("a.com"
// matches a.com and its subdomains, ".a.com" and "*.a.com" only the
// subdomains), IP addresses and CIDR ranges, each optionally with ":port".
bool bypassProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a request to scheme ("http"/"https") host:port, or none. A
// proxy setting without a scheme is taken as http://; only http:// proxies
// are supported ("unsupported proxy scheme \"S\"" otherwise).
base::Result<std::optional<URL>> proxyFor(const ProxyEnv& env, std::string_view scheme,
                                          std::string_view host, std::string_view port);

}  // namespace quillvex::agent
