// The requests of the local control socket: one per connection, answered
// against the session manager ("status", "list", "new", "kill", "attach").
// A successful "new" or "attach" names the session whose attach stream the
// connection becomes once its answer has gone (see local_viewer.h).
//
// Threads: the agent's loop, which alone touches the manager.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "localipc/protocol.h"
#include "session/manager.h"
#include "session/session.h"

namespace quillvex::agent {

// A fresh random version-4 UUID in its 36-character lower-case form, from
// the kernel's secure random source.
base::Result<std::string> newSessionID();

// The local form of the manager's session snapshots, order kept.
std::vector<localipc::SessionEntry> toWireSessions(
    const std::vector<session::SessionInfo>& sessions);

// The viewer id of the attach stream of connection `conn`: "local:<conn>".
std::string localViewerID(std::int64_t conn);

// The full id of the one live session that `query` names: an exact match
// wins, else the single id that begins with it. Errors: "no session matching
// %q", "ambiguous prefix %q (%d matches)". `query` is not empty.
base::Result<std::string> resolveID(const session::Manager& mgr, const std::string& query);

// What a request comes to.
struct Answer {
  localipc::Resp resp;
  // The session the connection streams once the answer has gone; null for
  // none (every request but a successful "new" or "attach").
  std::shared_ptr<session::Session> stream;
  // The stream starts with the scrollback ("attach"), or with what the
  // session prints from now on ("new").
  bool replay = false;
  // The request recorded a size for the connection's viewer in `stream`,
  // which must be dropped again if the stream never begins.
  bool sizeRecorded = false;
};

// Answers one request of connection number `conn`; `status` (may be empty)
// fills the answer to "status". Texts of the failures: "unknown op: %s",
// "id required", those of resolveID, "status unavailable", and the
// manager's own when a session cannot be started.
Answer answerRequest(session::Manager& mgr, const localipc::StatusFn& status,
                     const localipc::Cmd& cmd, std::int64_t conn);

}  // namespace quillvex::agent
