// Handing a running agent over to a fresh image of its program in the same
// process, so that an upgrade of the program file ends no session.
//
// The old image pauses the control server and the sessions, writes them down
// in a Handover record, puts the record in a sealed memory file, lets that
// file and every descriptor the record names (listening socket, instance
// lock, each session's terminal, each viewer's connection) survive an exec,
// and executes the program file with the memory file's number in
// kHandoverEnv. The new image takes the variable out of its environment
// first thing (takeHandoverFd), reads the record and carries on: the same
// process, so the shells stay its children.
//
// Before it pauses anything, the old image asks the program file which
// record formats it reads (checkSuccessor, running it with kFormatsCommand),
// so that a missing, broken or older program file changes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "localipc/server.h"
#include "proto/json.h"
#include "session/session.h"

namespace quillvex::agent {

// The format of the record this image writes.
inline constexpr std::int64_t kHandoverFormat = 1;
// The variable that names the memory file's descriptor in the new image.
inline constexpr std::string_view kHandoverEnv = "QUILLVEX_HANDOVER_FD";
// The hidden command that prints the formats a program file reads, on one
// line, separated by blanks, and exits.
inline constexpr std::string_view kFormatsCommand = "handover-formats";
// How long the program file may take to answer kFormatsCommand.
inline constexpr std::chrono::seconds kFormatsLimit{5};
// Largest record read back.
inline constexpr std::size_t kMaxHandover = std::size_t{1} << 30;

// What one image hands the next.
struct Handover {
  std::int64_t format = kHandoverFormat;
  std::string version;  // of the image that wrote it
  std::vector<session::SavedSession> sessions;
  localipc::SavedServer server;
};

void writeJSON(proto::JsonWriter& w, const Handover& h);
void readJSON(proto::ObjectReader& r, Handover& h);

// The descriptors a record names, which must survive the exec.
std::vector<int> handoverFds(const Handover& h);

// The formats this image reads, as kFormatsCommand prints them.
std::string formatsLine();

// The program file the running process was started from, as the kernel
// names it (without the mark of a file since replaced); empty when unknown.
// Read it at start: the path where the program is installed, not the file.
std::string runningProgramPath();

// Checks that the program file at `path` can take over from this image: an
// executable regular file that starts, answers kFormatsCommand within
// `limit` with exit status 0 and lists kHandoverFormat. The error says why
// not: "program file /x: no such file", "... exited with exit status 1",
// "... reads handover formats 0, not 1", "... did not finish within 5s".
base::Result<> checkSuccessor(const std::string& path,
                              std::chrono::milliseconds limit = kFormatsLimit);

// Puts the record in a sealed memory file, lets it and the record's
// descriptors survive the exec, and executes `path` with `argv` and the
// memory file's number in kHandoverEnv. Returns only when that failed, with
// the descriptors close-on-exec again and the variable removed.
base::Error execSuccessor(const std::string& path, const std::vector<std::string>& argv,
                          const Handover& h);

// The descriptor an earlier image handed over, named by kHandoverEnv; the
// variable is removed from the environment in any case, so that no child
// inherits it. Call first thing, before any thread starts.
std::optional<int> takeHandoverFd();

// Reads the record from the memory file and closes it. Fails on anything
// but a sealed memory file holding a record of kHandoverFormat.
base::Result<Handover> readHandover(int fd);

}  // namespace quillvex::agent
