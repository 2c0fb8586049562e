// The single-instance lock: one agent a control socket. An agent holds an
// exclusive lock on a file beside the socket (its path with ".lock"
// appended) for as long as it serves, so that two agents started at the same
// instant cannot both pass the probe of the socket and bind it. The lock
// belongs to the open file, so it travels across an exec with its
// descriptor.
//
// The lock file is never removed: an agent that removed it on its way out
// would let a third one lock a new file while a second still holds the old.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace quillvex::agent {

// The lock file of the socket at `socketPath`.
std::string lockPathFor(const std::string& socketPath);

// Takes the lock on `lockPath`, creating the file (0600) if need be: the
// descriptor that holds it (close-on-exec), or an empty one when another
// open of the file holds it (another agent, or another server of this
// process). Errors read "lock PATH: open: ..." or "lock PATH: flock: ...".
base::Result<base::UniqueFd> lockInstance(const std::string& lockPath);

// Takes over the lock an earlier image of the program held through `fd`:
// locking again through the same open file succeeds at once, and proves that
// the descriptor holds the lock. Makes it close-on-exec again. On error the
// descriptor is left open.
base::Result<> adoptInstanceLock(int fd);

}  // namespace quillvex::agent
