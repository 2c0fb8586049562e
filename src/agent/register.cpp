#include "agent/register.h"

#include <limits.h>
#include <unistd.h>

#include "agent/http_client.h"
#include "proto/json.h"
#include "proto/messages.h"

namespace quillvex::agent {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

base::Result<config::Config> registerHost(const std::string& apiURL, const std::string& setupKey,
                                          const std::string& deviceName,
                                          std::chrono::milliseconds limit) {
  proto::AgentRegisterRequest body{setupKey, deviceName, "linux", hostName(), "amd64"};
  HttpRequest req;
  req.url = apiURL + "/api/v1/agent/register";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = proto::toJSON(body);  // the records of proto always encode

  auto res = httpDo(req, ProxyEnv::fromEnvironment(), std::stop_token(), 201, limit);
  if (!res) return base::fail(base::wrap("register request", res.error()));
  if (res->status != 201)
    return base::fail("registration failed: HTTP " + std::to_string(res->status));

  proto::AgentRegisterResponse answer;
  if (auto d = proto::fromJSON(res->body, answer); !d) {
    return base::fail(base::wrap("decode response", d.error()));
  }
  config::Config cfg{apiURL, answer.gatewayURL, answer.agentToken, answer.hostID, deviceName};
  if (auto s = config::save(cfg); !s) return base::fail(base::wrap("save config", s.error()));
  return cfg;
}

}  // namespace quillvex::agent
