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
// so that a missing, broken or older program file changes nothing. The file
// is opened once: the check runs it, and the exec executes it, through that
// one descriptor, so that a file renamed into place in between (as package
// managers install one) is never what runs unchecked.
//
// The record carries the configuration the old image runs with: the new one
// takes it from there and never reads the configuration file, which is read
// again only at a fresh start, so that no state of that file can end the
// sessions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/saved_server.h"
#include "base/error.h"
#include "base/fd.h"
#include "config/config.h"
#include "proto/json.h"
#include "session/session.h"

namespace quillvex::agent {

// The format of the record this image writes: the JSON record, a NUL byte,
// then the raw part. The record names the scrollback arena (its descriptor,
// which survives the exec, and its slot size: "arena") and, for each session
// whose ring lies in it, the slot and the ring's offsets ("slot"): those
// scrollbacks are not copied at all. A session without a slot has its
// scrollback in the raw part as raw bytes, in the order of the sessions,
// their lengths in the record ("scrollbacks", 0 for a session in a slot).
// This image also reads format 2 (no arena: every scrollback in the raw
// part) and format 1 (the scrollback as Base64 inside the JSON record).
inline constexpr std::int64_t kHandoverFormat = 3;
inline constexpr std::int64_t kOldestHandoverFormat = 1;
// The variable that names the memory file's descriptor in the new image.
inline constexpr std::string_view kHandoverEnv = "QUILLVEX_HANDOVER_FD";
// The hidden command that prints the formats a program file reads, on one
// line, separated by blanks, and exits.
inline constexpr std::string_view kFormatsCommand = "handover-formats";
// How long the program file may take to answer kFormatsCommand, from its
// start until it has ended.
inline constexpr std::chrono::seconds kFormatsLimit{5};
// The most it may print doing so.
inline constexpr std::size_t kMaxFormatsAnswer = 4096;
// Largest record read back.
inline constexpr std::size_t kMaxHandover = std::size_t{1} << 30;

// What one image hands the next.
struct Handover {
  std::int64_t format = kHandoverFormat;
  std::string version;  // of the image that wrote it
  // The configuration the image that wrote it ran with; absent in a record
  // of an image that did not carry it. Holds the agent's credential: never
  // logged.
  std::optional<config::Config> config;
  std::vector<session::SavedSession> sessions;
  SavedServer server;
  // Format 2 and later: the length of each session's scrollback after the
  // record; their bytes are not in the JSON form.
  std::vector<std::uint64_t> scrollbacks;
  // Format 3: the memory file of the scrollback arena that the sessions'
  // slots name, and its slot size; -1 and 0 for none. Owned by the session
  // manager of the image that wrote it; the next image adopts it
  // (session::ScrollbackArena::adopt).
  int arenaFd = -1;
  std::uint64_t arenaSlotSize = 0;
  // A record read back: the memory file mapped, where the sessions'
  // scrollbacks lie (their `held`); kept as long as the record.
  std::shared_ptr<const void> mapping;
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

// A program file opened once, checked and executed through that descriptor.
struct ProgramFile {
  std::string path;     // where it was opened; names it in texts
  base::UniqueFd fd;    // read-only, close-on-exec
  bool script = false;  // starts with "#!": its interpreter reads it through fd
};

// Opens the program file at `path` and checks that it can take over from
// this image: an executable regular file that starts, answers
// kFormatsCommand within `limit` (its whole run) in at most
// kMaxFormatsAnswer bytes with exit status 0, and lists kHandoverFormat. The
// file run is the one opened, whatever is at the path by then; the returned
// ProgramFile holds it for execSuccessor. The error says why not: "program
// file /x: open: no such file or directory", "... exited with exit status
// 1", "... reads handover formats 0, not 1", "... did not finish within 5s",
// "... printed more than 4096 bytes". The file runs in a process group of
// its own; cut short, it is killed with everything of that group and
// reaped, so a refusal comes within `limit` and leaves no child.
base::Result<ProgramFile> checkSuccessor(const std::string& path,
                                         std::chrono::milliseconds limit = kFormatsLimit);

// The record in a sealed memory file (close-on-exec): the scrollbacks of
// sessions without a slot in the arena `h` names move out of `h` into the
// file's raw part; the others stay where they lie.
base::Result<base::UniqueFd> writeHandover(Handover& h);

// Puts the record in a sealed memory file (writeHandover), lets it and the record's
// descriptors survive the exec, and executes the checked `program` (the file
// open at its descriptor) with `argv` and the memory file's number in
// kHandoverEnv. Returns only when that failed, with the descriptors
// close-on-exec again and the variable removed.
base::Error execSuccessor(const ProgramFile& program, const std::vector<std::string>& argv,
                          Handover& h);

// The descriptor an earlier image handed over, named by kHandoverEnv; the
// variable is removed from the environment in any case, so that no child
// inherits it. Call first thing, before any thread starts.
std::optional<int> takeHandoverFd();

// Reaps every child of this process but the shells `keep`: what an earlier
// image left running or unreaped when it executed this one (a check of the
// program file, say). Each is killed and reaped; one that has not ended
// within `limit` of its kill is left. Returns the children reaped. Call
// before anything of this image starts a child.
std::vector<pid_t> reapStrays(const std::vector<pid_t>& keep,
                              std::chrono::milliseconds limit = std::chrono::seconds(2));

// Reads the record from the memory file and closes it. Fails on anything
// but a sealed memory file holding a record of a format from
// kOldestHandoverFormat to kHandoverFormat. What the record says of the
// arena and its slots is checked where they are taken over.
base::Result<Handover> readHandover(int fd);

}  // namespace quillvex::agent
