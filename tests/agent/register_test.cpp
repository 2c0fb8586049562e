// Registration against the stand-in API (plain, TLS, through a proxy) and
// the reconnect call's HTTP client.
#include "agent/register.h"

#include <thread>

#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "agent/harness.h"
#include "agent/http_client.h"
#include "config/config.h"
#include "support/testenv.h"

namespace quillvex::agent {
namespace {

using testing::Standin;
using testing::TempDir;
using testing::TestHome;

class RegisterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(files_.file("token"), "agent-token-1", 0600);
    testing::writeFile(files_.file("key"), "setup-key-1", 0600);
  }
  std::vector<std::string> apiArgs() {
    return {"--token-file",     files_.file("token"), "--setup-key-file",
            files_.file("key"), "--host-id",          "h-77"};
  }

  TestHome home_;
  testing::ScopedEnv envHome_{"HOME", home_.home()};
  testing::ScopedEnv envConfig_{"XDG_CONFIG_HOME", home_.configHome()};
  testing::ScopedEnv noProxy1_{"HTTP_PROXY", std::nullopt}, noProxy2_{"http_proxy", std::nullopt};
  testing::ScopedEnv noProxy3_{"HTTPS_PROXY", std::nullopt}, noProxy4_{"https_proxy", std::nullopt};
  TempDir files_;
};

TEST_F(RegisterTest, SavesTheAnswerAndSendsTheRequestBodyInOrder) {
  Standin api(apiArgs());
  auto cfg = registerHost(api.url(), "setup-key-1", "my-box");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->apiURL, api.url());
  EXPECT_EQ(cfg->gatewayURL, api.url());
  EXPECT_EQ(cfg->agentToken, "agent-token-1");
  EXPECT_EQ(cfg->hostID, "h-77");
  EXPECT_EQ(cfg->deviceName, "my-box");
  auto saved = config::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, *cfg);
  auto line = api.proc().waitOut("http POST /api/v1/agent/register 201 ");
  ASSERT_TRUE(line);
  EXPECT_EQ(
      *line,
      "http POST /api/v1/agent/register 201 "
      "{\"setup_key\":\"<redacted>\",\"device_name\":\"my-box\",\"os\":\"linux\",\"hostname\":\"" +
          hostName() + "\",\"arch\":\"amd64\"}");
}

TEST_F(RegisterTest, FailuresLeaveTheEarlierConfiguration) {
  Standin api(apiArgs());
  config::Config earlier{"http://old", "http://old-gw", "old-token", "old-host", "old-dev"};
  ASSERT_TRUE(config::save(earlier));
  struct Case {
    std::string answer;  // stand-in command, empty for none
    std::string apiURL;  // appended to the stand-in's URL
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"", "", "wrong-key", "registration failed: HTTP 401"},
      {"answer register 200 {}", "", "setup-key-1", "registration failed: HTTP 200"},
      {"answer register 500 oops", "", "setup-key-1", "registration failed: HTTP 500"},
      {"answer register 201 this is not json", "", "setup-key-1", "decode response: "},
      // A trailing slash is kept: the path begins with two slashes.
      {"answer reset", "/", "setup-key-1", "registration failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (!c.answer.empty()) api.send(c.answer);
    api.sync();
    auto cfg = registerHost(api.url() + c.apiURL, c.key, "d");
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().text().rfind(c.error, 0), 0u) << cfg.error().text();
    EXPECT_EQ(cfg.error().text().find("setup-key-1"), std::string::npos);
    auto still = config::load();
    ASSERT_TRUE(still);
    EXPECT_EQ(*still, earlier);
    api.send("answer reset");
  }
  EXPECT_TRUE(api.proc().waitOut("http POST //api/v1/agent/register 404"));
}

TEST_F(RegisterTest, EmptyObjectAnswerIsAccepted) {
  Standin api(apiArgs());
  api.send("answer register 201 {}");
  api.sync();
  auto cfg = registerHost(api.url(), "anything", "d");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->agentToken, "");
  EXPECT_EQ(cfg->hostID, "");
  EXPECT_EQ(cfg->gatewayURL, "");
}

TEST_F(RegisterTest, TransportFailureNamesTheRequest) {
  auto cfg = registerHost("http://127.0.0.1:1", "k", "d");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "register request: POST http://127.0.0.1:1/api/v1/agent/register: connect: Connection "
            "refused");
  auto bad = registerHost("ftp://x", "k", "d");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "register request: create request: unsupported protocol scheme \"ftp\"");
}

TEST_F(RegisterTest, OverTLSWithTheTestCA) {
  TempDir pkiDir;
  auto pki = testing::TestPKI::make(pkiDir.path());
  auto args = apiArgs();
  args.insert(args.end(), {"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  Standin api(args);
  {
    // Without the test CA the server is not trusted.
    auto cfg = registerHost(api.url(), "setup-key-1", "d");
    ASSERT_FALSE(cfg);
    EXPECT_NE(cfg.error().text().find("certificate verify failed"), std::string::npos)
        << cfg.error().text();
  }
  testing::ScopedEnv ca("SSL_CERT_FILE", pki.caFile);
  auto cfg = registerHost(api.url(), "setup-key-1", "d");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->agentToken, "agent-token-1");
}

TEST_F(RegisterTest, GoesThroughTheEnvironmentsProxyUnlessExempt) {
  Standin api(apiArgs());
  auto apiHostPort = api.url().substr(std::string("http://").size());
  Standin proxy({"--proxy-to", apiHostPort});
  std::string proxyURL = "http://user:pa%40ss@" + proxy.url().substr(std::string("http://").size());
  testing::ScopedEnv p("HTTP_PROXY", proxyURL);
  {
    // A name that only the proxy knows how to reach.
    auto cfg = registerHost("http://api.example.test:8080", "setup-key-1", "d");
    ASSERT_TRUE(cfg) << cfg.error().text();
    EXPECT_TRUE(proxy.proc().waitOut(
        "proxy POST http://api.example.test:8080/api/v1/agent/register auth=present"));
  }
  {
    testing::ScopedEnv np("NO_PROXY", "example.test");
    auto cfg = registerHost("http://api.example.test:8080", "setup-key-1", "d");
    ASSERT_FALSE(cfg);  // direct: the name does not resolve here
    EXPECT_EQ(cfg.error().text().find("pa%40ss"), std::string::npos);
  }
  // Loopback is never proxied.
  auto direct = registerHost(api.url(), "setup-key-1", "d");
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(proxy.proc().outLines().size(), 2u);  // "listening" and the one request
}

TEST_F(RegisterTest, HttpsGoesThroughAConnectTunnelAndIsVerifiedEndToEnd) {
  TempDir pkiDir;
  auto pki = testing::TestPKI::make(pkiDir.path());
  auto args = apiArgs();
  args.insert(args.end(), {"--tls-cert", pki.certFile, "--tls-key", pki.keyFile});
  Standin api(args);
  Standin proxy({"--proxy-to", api.url().substr(std::string("https://").size())});
  testing::ScopedEnv p("HTTPS_PROXY", proxy.url());
  testing::ScopedEnv ca("SSL_CERT_FILE", pki.caFile);
  // The certificate names api.example.test; the proxy carries the bytes.
  auto cfg = registerHost("https://api.example.test", "setup-key-1", "d");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_TRUE(proxy.proc().waitOut("proxy CONNECT api.example.test:443"));
}

TEST(HttpClient, StopEndsARequestThatGetsNoAnswer) {
  SilentListener silent;  // the connect succeeds, the answer never comes
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1/agent/reconnect";
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto r = httpDo(req, ProxyEnv{}, stop.get_token(), 200);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("stopped"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace quillvex::agent
