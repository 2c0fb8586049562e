#include "agent/url.h"

#include <charconv>

#include "base/quote.h"

namespace quillvex::agent {

namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

base::Error parseError(std::string_view text, std::string_view reason) {
  return base::Error("parse " + base::quote(text) + ": " + std::string(reason));
}

// Characters a reg-name or IP address may hold (unreserved, sub-delims, '%').
bool isHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

// Splits "host[:port]" (host possibly "[v6]") into url's host and port.
base::Result<> splitHostPort(std::string_view text, std::string_view hp, URL& url) {
  std::string_view host = hp, port;
  bool hasPort = false;
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return base::fail(parseError(text, "missing ']' in host"));
    host = hp.substr(1, close - 1);
    std::string_view after = hp.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return base::fail(parseError(text, "invalid port " + base::quote(after) + " after host"));
      }
      port = after.substr(1);
      hasPort = true;
    }
    for (char c : host) {
      if (!(isDigit(c) || isAlpha(c) || c == ':' || c == '.' || c == '%')) {
        return base::fail(parseError(text, "invalid IPv6 host"));
      }
    }
  } else {
    auto colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      host = hp.substr(0, colon);
      port = hp.substr(colon + 1);
      hasPort = true;
    }
    for (char c : host) {
      if (!isHostChar(c)) {
        return base::fail(parseError(
            text, "invalid character " + base::quote(std::string(1, c)) + " in host name"));
      }
    }
  }
  if (hasPort) {
    unsigned value = 0;
    bool ok = port.size() <= 5;
    for (char c : port) ok = ok && isDigit(c);
    if (ok && !port.empty()) {
      std::from_chars(port.data(), port.data() + port.size(), value);
      ok = value <= 65535;
    }
    if (!ok) {
      return base::fail(
          parseError(text, "invalid port " + base::quote(":" + std::string(port)) + " after host"));
    }
  }
  url.host = std::string(host);
  url.port = std::string(port);
  return {};
}

}  // namespace

std::string URL::requestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

base::Result<URL> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f)
      return base::fail(parseError(text, "invalid control character in URL"));
  }
  URL url;
  std::string_view rest = text;

  // scheme ":" — only when the text starts with a letter and every character
  // up to the first ':' may belong to a scheme.
  auto end = rest.find_first_of(":/?#");
  if (end != std::string_view::npos && rest[end] == ':') {
    if (end == 0) return base::fail(parseError(text, "missing protocol scheme"));
    std::string_view s = rest.substr(0, end);
    bool ok = isAlpha(s.front());
    for (char c : s) ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (ok) {
      for (char c : s) url.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      rest.remove_prefix(end + 1);
    } else {
      return base::fail(parseError(text, "first path segment in URL cannot contain colon"));
    }
  }

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    url.hostPort = std::string(authority);
    if (auto r = splitHostPort(text, authority, url); !r) return base::fail(r.error());
  }
  url.path = std::string(rest);
  return url;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::Result<GatewayAddress> gatewayAddress(std::string_view gatewayURL, std::string_view token) {
  auto url = parseURL(gatewayURL);
  if (!url) return base::fail(url.error());
  GatewayAddress addr;
  addr.secure = url->scheme == "https" || url->scheme == "wss";
  addr.host = url->host;
  addr.port = url->port.empty() ? (addr.secure ? "443" : "80") : url->port;
  addr.hostPort = url->hostPort;
  addr.target = "/ws/agent?token=" + queryEscape(token);
  return addr;
}

}  // namespace quillvex::agent
