// The agent as a daemon: the "run" command's life around the Agent.
//
// It runs the agent on the calling thread until SIGINT, SIGTERM or SIGHUP
// (an orderly stop; a second one while stopping changes nothing), and
// upgrades in place on SIGUSR2: the program file is checked, then the agent
// is paused, written down and handed to the new image by an exec of the same
// process (agent/handover.h). The signals arrive through the loop.
//
// Threads: the loop (the caller), and during an upgrade's check only, one
// thread that runs the check: it waits for the program file to answer (at
// most kFormatsLimit), which cannot be done on the loop without giving the
// process runner a second, asynchronous form. Its signals are blocked.
#pragma once

#include <optional>
#include <string>

#include "agent/handover.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace quillvex::agent {

// Runs the agent for `cfg` until a stop signal; carries on from `handover`
// when an earlier image handed one over. `program` is the program file as
// installed (runningProgramPath(), read at start). Errors only when the
// agent cannot start.
base::Result<> runDaemon(config::Config cfg, base::Logger& logger, std::optional<Handover> handover,
                         const std::string& program, const std::string& version);

}  // namespace quillvex::agent
