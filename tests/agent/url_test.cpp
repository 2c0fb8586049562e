// The gateway address, the token's query form, URL parsing and the proxy rules.
#include <gtest/gtest.h>

#include "agent/proxy.h"
#include "agent/url.h"

namespace quillvex::agent {
namespace {

TEST(GatewayAddress, BuildsFromTheConfiguredURL) {
  struct Case {
    std::string url;
    bool secure;
    std::string host, port, hostPort;
  };
  const Case cases[] = {
      {"https://gw.example.com:8443/some/path?x=1#frag", true, "gw.example.com", "8443",
       "gw.example.com:8443"},
      {"http://gw.example.com/ws", false, "gw.example.com", "80", "gw.example.com"},
      {"WSS://GW.example.com", true, "GW.example.com", "443", "GW.example.com"},
      {"ws://127.0.0.1:9000", false, "127.0.0.1", "9000", "127.0.0.1:9000"},
      {"HTTPS://user:pw@h:1/", true, "h", "1", "h:1"},
      {"https://[::1]:7443/x", true, "::1", "7443", "[::1]:7443"},
      {"ftp://h:21", false, "h", "21", "h:21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = gatewayAddress(c.url, "tok");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->secure, c.secure);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->hostPort, c.hostPort);
    EXPECT_EQ(a->target, "/ws/agent?token=tok");  // path, query and fragment of the URL dropped
  }
}

TEST(GatewayAddress, TokenIsTheOnlyQueryParameterInQueryForm) {
  auto a = gatewayAddress("https://h/?token=old&y=2", "a+b/c=d e~f_g.h-i%");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target, "/ws/agent?token=a%2Bb%2Fc%3Dd+e~f_g.h-i%25");
  EXPECT_EQ(queryEscape("\x01\xff"), "%01%FF");
}

TEST(GatewayAddress, UnparsableURLIsAnErrorThatDoesNotCarryTheToken) {
  for (const std::string url :
       {"https://h:port/", "http://bad host/", ":nothing", "https://h/\x7f"}) {
    SCOPED_TRACE(url);
    auto a = gatewayAddress(url, "SECRET");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text().find("SECRET"), std::string::npos);
    EXPECT_EQ(a.error().text().rfind("parse ", 0), 0u) << a.error().text();
  }
}

TEST(ParseURL, KeepsTheRequestTargetOfAnAPIURLWithATrailingSlash) {
  auto u = parseURL("http://127.0.0.1:8080/base/" + std::string("/api/v1/agent/register"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->requestTarget(), "/base//api/v1/agent/register");
  auto root = parseURL("http://h/" + std::string("/api/v1/agent/register"));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->hostPort, "h");
  EXPECT_EQ(root->requestTarget(), "//api/v1/agent/register");
}

TEST(Proxy, ChoosesByScheme) {
  ProxyEnv env{"http://hp:3128", "http://user:p%40ss@sp:8080", ""};
  auto forHttp = proxyFor(env, "http", "api.example.com", "80");
  ASSERT_TRUE(forHttp && *forHttp);
  EXPECT_EQ((*forHttp)->hostPort, "hp:3128");
  auto forHttps = proxyFor(env, "https", "api.example.com", "443");
  ASSERT_TRUE(forHttps && *forHttps);
  EXPECT_EQ((*forHttps)->hostPort, "sp:8080");
  EXPECT_EQ((*forHttps)->userinfo, "user:p%40ss");

  // An https request does not fall back to the http proxy.
  ProxyEnv httpOnly{"http://hp:3128", "", ""};
  auto none = proxyFor(httpOnly, "https", "api.example.com", "443");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A setting without a scheme is an http proxy.
  ProxyEnv bare{"proxy.local:3128", "", ""};
  auto b = proxyFor(bare, "http", "api.example.com", "80");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->host, "proxy.local");
  EXPECT_EQ((*b)->port, "3128");

  ProxyEnv socks{"socks5://s:1080", "", ""};
  auto s = proxyFor(socks, "http", "api.example.com", "80");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "unsupported proxy scheme \"socks5\"");
}

TEST(Proxy, ExceptionsAndLoopback) {
  struct Case {
    std::string noProxy, host, port;
    bool bypass;
  };
  const Case cases[] = {
      {"", "localhost", "80", true},
      {"", "127.0.0.1", "80", true},
      {"", "127.9.9.9", "80", true},
      {"", "::1", "80", true},
      {"", "api.example.com", "80", false},
      {"*", "api.example.com", "80", true},
      {"example.com", "example.com", "80", true},
      {"example.com", "api.example.com", "80", true},
      {"example.com", "notexample.com", "80", false},
      {".example.com", "example.com", "80", false},
      {".example.com", "api.example.com", "80", true},
      {"*.example.com", "api.example.com", "80", true},
      {" other.org , EXAMPLE.com ", "api.example.com", "80", true},
      {"example.com:8080", "api.example.com", "80", false},
      {"example.com:8080", "api.example.com", "8080", true},
      {"10.0.0.0/8", "10.1.2.3", "80", true},
      {"10.0.0.0/8", "11.1.2.3", "80", false},
      {"0.0.0.0/0", "11.1.2.3", "80", true},
      {"2001:db8::/32", "2001:db8::5", "80", true},
      {"2001:db8::/32", "2001:db9::5", "80", false},
      // A range length that is no number within the address's width
      // matches nothing (it was read as 0, or wrapped, and matched all).
      {"10.0.0.0/", "11.1.2.3", "80", false},
      {"10.0.0.0/x", "11.1.2.3", "80", false},
      {"10.0.0.0/33", "11.1.2.3", "80", false},
      {"10.0.0.0/4294967295", "11.1.2.3", "80", false},
      {"10.0.0.0/+8", "10.1.2.3", "80", false},
      {"192.168.1.5", "192.168.1.5", "443", true},
      {"192.168.1.5", "192.168.1.6", "443", false},
      {"[2001:db8::1]:443", "2001:db8::1", "443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.host + ":" + c.port);
    EXPECT_EQ(bypassProxy(c.noProxy, c.host, c.port), c.bypass);
  }
}

}  // namespace
}  // namespace quillvex::agent
