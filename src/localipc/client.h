// The client end of the local control socket, used by the short-lived
// commands (status, list, new, attach, kill).
//
// Each Do call makes exactly one request on its connection: it writes the
// request, reads the single response and returns its result, or an error
// whose text is exactly the agent's "error". An agent that does not answer
// within callTimeout() (it is stopped or hung) fails the call with
// kAgentNotAnswering; a request already written may still be carried out
// should the agent resume. The calls keep no state; the caller owns the
// connection and closes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "localipc/json_reader.h"
#include "localipc/protocol.h"
#include "localipc/socket.h"

namespace quillvex::localipc {

// No agent listens on the local socket ("agent is not running"). Dial wraps
// it as "agent is not running (socket PATH)"; test for it with base::is.
extern const base::Error kAgentNotRunning;

// The agent took longer than callTimeout() to take a connection, a request
// or to answer ("agent does not answer"). The calls wrap it as "agent does
// not answer (socket PATH)"; test for it with base::is.
extern const base::Error kAgentNotAnswering;

// How long a call waits for the agent: dial()'s connect, and each Do call's
// request and response together.
inline constexpr std::chrono::seconds kCallTimeout{10};

// Test setting: an environment variable whose value, a positive number of
// milliseconds, replaces kCallTimeout, so that a test of an agent that does
// not answer need not wait that long. Not meant for anything else.
inline constexpr const char* kCallTimeoutSetting = "QUILLVEX_TEST_CALL_TIMEOUT_MS";

// kCallTimeout, or the test setting when it holds a positive number.
std::chrono::milliseconds callTimeout();

// Connects to the running agent's socket (socketPath()). A missing socket
// file or folder, or a socket nobody listens on, gives kAgentNotRunning
// wrapped with the path; a listener whose queue stays full for the call's
// time gives kAgentNotAnswering; other failures are returned as they are.
base::Result<std::shared_ptr<Conn>> dial();

// The agent's status record; empty when the response carried none.
base::Result<std::optional<AgentStatus>> doStatus(Conn& conn);

// Every live session, oldest first; empty when the agent has none.
base::Result<std::vector<SessionEntry>> doList(Conn& conn);

// Kills the session with this id or unique prefix; returns its full id.
base::Result<std::string> doKill(Conn& conn, const std::string& id);

// Starts a session (empty shell: the agent's default; 0: default size; `cwd`
// the shell's folder, empty: the agent's own) and returns its id. The attach
// stream follows on the connection; `reader`, made by the caller on `conn`,
// must go on reading it, since the first envelopes may already sit in its
// buffer.
base::Result<std::string> doNew(Conn& conn, JsonReader& reader, const std::string& shell,
                                std::uint16_t cols, std::uint16_t rows,
                                const std::string& cwd = {});

// Attaches to the session with this id or unique prefix, reporting the
// viewer's size (0 for none); returns the full id. The attach stream follows,
// read with `reader` as for DoNew.
base::Result<std::string> doAttach(Conn& conn, JsonReader& reader, const std::string& id,
                                   std::uint16_t cols, std::uint16_t rows);

}  // namespace quillvex::localipc
