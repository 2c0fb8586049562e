#include "agent/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/quote.h"

namespace quillvex::agent {

namespace {

std::string envAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An IPv4 or IPv6 address as 16 bytes (IPv4 mapped into ::ffff:0:0/96).
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.b.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kV6Loopback;
}

// True when ip lies in the CIDR range "addr/bits". A range whose length is
// not a plain decimal number within the address's width matches nothing.
bool inCIDR(const IP& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net) return false;
  const std::string_view len = cidr.substr(slash + 1);
  int bits = -1;
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
  if (len.empty() || ec != std::errc() || end != len.data() + len.size()) return false;
  if (bits < 0 || bits > (net->v4 ? 32 : 128) || net->v4 != ip.v4) return false;
  if (net->v4) bits += 96;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.b[byte] >> bit) & 1) != ((net->b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Splits "host:port", "[v6]:port", "[v6]" or "host" of a NO_PROXY entry.
void splitEntry(std::string_view entry, std::string_view& host, std::string_view& port) {
  host = entry;
  port = {};
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    host = entry.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      port = entry.substr(close + 2);
    }
    return;
  }
  auto colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
  }
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
                  envAny("NO_PROXY", "no_proxy")};
}

bool bypassProxy(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = lower(hostIn);
  if (host == "localhost") return true;
  auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return true;

  std::string list = lower(noProxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (ip && inCIDR(*ip, entry)) return true;
      continue;
    }
    std::string_view ehost, eport;
    splitEntry(entry, ehost, eport);
    if (!eport.empty() && eport != port) continue;
    if (auto eip = parseIP(ehost)) {
      if (ip && eip->b == ip->b) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost.remove_prefix(1);
    if (ehost.empty()) continue;
    if (ehost.front() == '.') {
      if (host.ends_with(ehost)) return true;  // subdomains only
    } else if (host == ehost || (host.size() > ehost.size() && host.ends_with(ehost) &&
                                 host[host.size() - ehost.size() - 1] == '.')) {
      return true;  // the host itself or a subdomain of it
    }
  }
  return false;
}

base::Result<std::optional<URL>> proxyFor(const ProxyEnv& env, std::string_view scheme,
                                          std::string_view host, std::string_view port) {
  const std::string& setting = scheme == "https" ? env.httpsProxy : env.httpProxy;
  if (setting.empty() || bypassProxy(env.noProxy, host, port)) return std::optional<URL>();
  auto url = parseURL(setting);
  if (!url || url->scheme.empty() || !url->hasAuthority) url = parseURL("http://" + setting);
  // The setting may hold the proxy's password: the error does not quote it.
  if (!url) return base::fail("invalid proxy address in the environment");
  if (url->scheme != "http") {
    return base::fail("unsupported proxy scheme " + base::quote(url->scheme));
  }
  return std::optional<URL>(*url);
}

}  // namespace quillvex::agent
