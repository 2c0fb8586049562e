// URLs and proxy settings: the configured API and gateway URLs, the token's
// query form, and the environment's proxy and no-proxy settings. The input
// is cut at NUL bytes into a URL, a token, a no-proxy list, a host, a port
// and a proxy setting. Properties beyond "no crash":
//   - a URL that parses, put together again from its parts, parses to the
//     same parts;
//   - the gateway address carries the token in query form, which decodes
//     back to the token;
//   - a no-proxy list that exempts a host still does with more entries, and
//     "*", "localhost" and loopback addresses are always exempt;
//   - a proxy setting that cannot be used fails with a text that does not
//     quote the setting.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/proxy.h"
#include "agent/url.h"
#include "fuzz_support.h"

namespace {

using quillvex::fuzz::check;
namespace agent = quillvex::agent;

std::string compose(const agent::URL& u) {
  std::string s;
  if (!u.scheme.empty()) s += u.scheme + ":";
  if (u.hasAuthority) {
    s += "//";
    if (!u.userinfo.empty()) s += u.userinfo + "@";
    s += u.hostPort;
  }
  s += u.path;
  if (!u.query.empty()) s += "?" + u.query;
  if (!u.fragment.empty()) s += "#" + u.fragment;
  return s;
}

bool sameParts(const agent::URL& a, const agent::URL& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.userinfo == b.userinfo &&
         a.hostPort == b.hostPort && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.query == b.query && a.fragment == b.fragment;
}

std::string queryUnescape(std::string_view s) {
  auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      check(i + 2 < s.size(), "an escape has two digits");
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void checkURL(std::string_view text) {
  auto url = agent::parseURL(text);
  if (!url) {
    check(url.error().text().starts_with("parse "), "a parse error says so");
    return;
  }
  for (char c : url->scheme) check(!(c >= 'A' && c <= 'Z'), "the scheme is lower case");
  if (url->hasAuthority) {
    check(url->path.empty() || url->path.front() == '/', "a path after a host is absolute");
    check(url->hostPort.find(url->host) != std::string::npos, "the host is in host:port");
    for (char c : url->port) check(c >= '0' && c <= '9', "the port is digits");
  }
  const std::string again = compose(*url);
  auto back = agent::parseURL(again);
  check(back.has_value() && sameParts(*back, *url), "a URL put together parses the same");
}

void checkGateway(std::string_view text, std::string_view token) {
  auto addr = agent::gatewayAddress(text, token);
  if (!addr) {
    check(!agent::parseURL(text).has_value(), "the gateway address fails only where the URL does");
    return;
  }
  const std::string_view prefix = "/ws/agent?token=";
  check(addr->target.starts_with(prefix), "the gateway path and the token parameter");
  const std::string_view escaped = std::string_view(addr->target).substr(prefix.size());
  for (char c : escaped) {
    check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("-_.~+%").find(c) != std::string_view::npos,
          "the token travels in query form");
  }
  check(queryUnescape(escaped) == token, "the token's query form decodes to the token");
  check(!addr->port.empty(), "a gateway address has a port");
}

void checkNoProxy(std::string_view noProxy, std::string_view host, std::string_view port,
                  std::string_view extra) {
  const bool exempt = agent::bypassProxy(noProxy, host, port);
  if (exempt) {
    check(agent::bypassProxy(std::string(noProxy) + "," + std::string(extra), host, port),
          "more entries never take an exemption away");
    check(agent::bypassProxy(std::string(extra) + "," + std::string(noProxy), host, port),
          "the order of entries does not matter");
  }
  check(agent::bypassProxy("*", host, port), "\"*\" exempts every host");
  check(agent::bypassProxy(noProxy, "localhost", port), "localhost is never proxied");
  check(agent::bypassProxy(noProxy, "127.0.0.1", port), "loopback is never proxied");
  check(agent::bypassProxy(noProxy, "::1", port), "IPv6 loopback is never proxied");
}

void checkProxyFor(std::string_view setting, std::string_view host, std::string_view port) {
  agent::ProxyEnv env{std::string(setting), std::string(setting), ""};
  for (std::string_view scheme : {"http", "https"}) {
    auto proxy = agent::proxyFor(env, scheme, host, port);
    if (proxy) {
      if (*proxy) check((*proxy)->scheme == "http", "only an http proxy is used");
      continue;
    }
    const std::string& text = proxy.error().text();
    check(text == "invalid proxy address in the environment" ||
              text.starts_with("unsupported proxy scheme "),
          "a proxy failure is one of two texts");
    if (!text.starts_with("unsupported")) continue;
    // Only the scheme is quoted, never the rest of the setting.
    auto url = agent::parseURL(setting);
    check(
        url.has_value() && text == "unsupported proxy scheme " + quillvex::base::quote(url->scheme),
        "the error quotes the scheme alone");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> fields;
  for (std::string_view rest = quillvex::fuzz::asText(data, size);;) {
    const std::size_t cut = rest.find('\0');
    fields.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  fields.resize(std::max<std::size_t>(fields.size(), 6));
  checkURL(fields[0]);
  checkGateway(fields[0], fields[1]);
  checkNoProxy(fields[2], fields[3], fields[4], fields[1]);
  checkProxyFor(fields[5], fields[3], fields[4]);
  checkURL(fields[5]);
  return 0;
}
