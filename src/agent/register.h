// Registration of this host with the service: a one-time setup key traded
// for the agent token, the host id and the gateway URL, saved in the
// configuration file.
#pragma once

#include <chrono>
#include <string>

#include "agent/http_client.h"
#include "base/error.h"
#include "config/config.h"

namespace quillvex::agent {

// POSTs the registration request to apiURL + "/api/v1/agent/register" (plain
// concatenation) through the environment's proxy, within `limit` for the
// whole call, and saves the answer. The setup key travels only in the
// request body. Errors: "marshal request: ...", "register request: ..."
// (also "... timed out after 30s"), "registration failed: HTTP <status>" (any
// status but 201), "decode response: ...", "save config: ...". Nothing is
// saved unless the whole exchange succeeded.
base::Result<config::Config> registerHost(const std::string& apiURL, const std::string& setupKey,
                                          const std::string& deviceName,
                                          std::chrono::milliseconds limit = kHttpLimit);

// The system's host name, or "" when it cannot be read.
std::string hostName();

}  // namespace quillvex::agent
