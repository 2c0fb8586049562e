// `status`: the configuration, the systemd service's state and, while the
// service runs, the agent's gateway connection as the agent reports it.
// Every label with the blanks after it is 13 characters wide.
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/io.h"
#include "base/time.h"
#include "cli/commands.h"
#include "config/config.h"
#include "localipc/client.h"
#include "service/manager.h"

namespace quillvex::cli {
namespace {

// Shortest token whose first ten and last four bytes leave at least one byte
// unshown; shorter ones are masked whole.
constexpr std::size_t kMinPartialToken = 15;

// Output failures are not reported: there is nowhere left to report them.
void writeOut(std::string_view text) {
  (void)base::writeAll(STDOUT_FILENO, text);
}

std::string_view enabledLabel(bool enabled) {
  return enabled ? "enabled" : "disabled";
}

}  // namespace

std::string tokenHint(std::string_view token) {
  if (token.size() < kMinPartialToken) return "***";
  return std::string(token.substr(0, 10)) + "..." + std::string(token.substr(token.size() - 4));
}

std::string agentStatusLines(const localipc::AgentStatus& status, const base::Time& now) {
  std::string out;
  if (status.status == "connected") {
    out += "Connection:  connected\n";
    if (!status.connectedAt.isZero()) {
      out += "Connected:   " + base::formatElapsed(now.since(status.connectedAt)) + " ago\n";
    }
  } else if (status.status == "connecting") {
    out += "Connection:  connecting\n";
  } else if (status.status == "reconnecting") {
    if (status.reconnectAttempt <= 0) {
      out += "Connection:  reconnecting\n";
    } else {
      out +=
          "Connection:  reconnecting (attempt " + std::to_string(status.reconnectAttempt) + ")\n";
    }
    if (!status.lastError.empty()) out += "Last error:  " + status.lastError + "\n";
  } else {
    out += "Connection:  " + status.status + "\n";
  }
  out += "Sessions:    " + std::to_string(status.sessions) + "\n";
  return out;
}

void printAgentStatus(const localipc::AgentStatus& status) {
  writeOut(agentStatusLines(status, base::Time::now()));
}

base::Result<> cmdStatus(Args) {
  auto cfg = config::load();
  if (!cfg) return base::fail(cfg.error());
  // Load succeeded, so the path can be determined.
  auto path = config::filePath();
  std::string block;
  block += "Config:      " + path.value_or("") + "\n";
  block += "Host ID:     " + cfg->hostID + "\n";
  block += "Device:      " + cfg->deviceName + "\n";
  block += "API URL:     " + cfg->apiURL + "\n";
  block += "Gateway URL: " + cfg->gatewayURL + "\n";
  block += "Token:       " + tokenHint(cfg->agentToken) + "\n";
  block += "\n";
  writeOut(block);

  auto manager = service::newLinuxManager();
  if (!manager) {
    writeOut("Service:     unsupported (" + manager.error().text() + ")\n");
    return {};
  }
  const service::Status state = manager->status();
  const bool enabled = manager->isEnabled();
  writeOut("Service:     " + std::string(service::statusText(state)) + "\n" +
           "Autostart:   " + std::string(enabledLabel(enabled)) + "\n");

  if (state != service::Status::Active) {
    // The socket is not tried: an agent run in the foreground is not the service.
    writeOut("Connection:  \u2014 (service not running)\n");
    return {};
  }
  auto conn = localipc::dial();
  if (!conn) {
    writeOut("Connection:  unavailable (" + conn.error().text() + ")\n");
    return {};
  }
  auto status = localipc::doStatus(**conn);
  (*conn)->close();
  if (!status) {
    writeOut("Connection:  unknown (" + status.error().text() + ")\n");
    return {};
  }
  if (!status->has_value()) {
    writeOut("Connection:  unknown (agent answered without a status record)\n");
    return {};
  }
  printAgentStatus(**status);
  return {};
}

}  // namespace quillvex::cli
