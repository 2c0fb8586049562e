// The host's registration, kept in one small YAML file:
// $XDG_CONFIG_HOME/quillvex/agent.yaml, or $HOME/.config/quillvex/agent.yaml.
//
// The file holds one line per field, "key: value", in the order of the fields
// below. A value is written plain, or double-quoted where a YAML reader (1.1
// or 1.2) would take it for anything but text. On reading, a missing key or a
// null value leaves the field empty and unknown keys are ignored; no field is
// checked for presence or form.
//
// Thread safety: the functions keep no state; the environment they read is
// process-wide. A Config is a plain value with no lock.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace quillvex::config {

struct Config {
  std::string apiURL;      // api_url: base URL of the service's HTTP API, as entered
  std::string gatewayURL;  // gateway_url: the gateway the agent connects to
  std::string agentToken;  // agent_token: the agent's credential; never logged or shown
  std::string hostID;      // host_id: the host's identifier issued by the API
  std::string deviceName;  // device_name: the device name sent at registration

  bool operator==(const Config&) const = default;
};

// The full path of the configuration file, from XDG_CONFIG_HOME (when
// absolute) or HOME. Pure: reads the environment, touches no file. Fails with
// "cannot determine config directory: ..." when neither gives a folder.
base::Result<std::string> filePath();

// The largest configuration file Load reads; a real one is a few hundred bytes.
inline constexpr std::size_t kMaxConfigSize = 64 * 1024;

// Reads the file. A missing file gives
// "config not found at <path> — run 'quillvex register' first". Only a regular
// file (or a symbolic link to one) of at most kMaxConfigSize bytes is read,
// opened without blocking: anything else in its place (a FIFO, a device, a
// folder) fails at once with "read config: <path>: not a regular file", a
// larger file with "read config: <path>: file too large". Other failures read
// "read config: <reason>", and text that is not a YAML mapping of scalars
// "parse config: <reason>".
base::Result<Config> load();

// Writes all five fields, creating the folder (0700, missing parents too)
// first. The file is replaced whole: a temporary beside it is written, synced
// and renamed over it, so a failure leaves the earlier file as it was. A new
// file gets mode 0600, an existing one keeps its mode (both under the umask
// for new files as usual). A symbolic link at the path is followed: its
// target is replaced and the link kept.
base::Result<> save(const Config& cfg);

// Deletes the file; a missing file is no error. The folder stays.
base::Result<> remove();

// The YAML text Save writes for cfg, or the error text for a value that
// cannot be written (text that is not valid UTF-8).
base::Result<std::string> marshal(const Config& cfg);

// Parses the YAML text of a configuration file.
base::Result<Config> unmarshal(std::string_view text);

}  // namespace quillvex::config
