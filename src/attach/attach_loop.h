// The attach loop: joins the user's terminal to one session of the running
// agent for as long as the user stays attached.
//
// It runs in the short-lived command process after the agent has accepted an
// "attach" or "new" request; from then on the connection carries the attach
// stream in both directions. The loop puts the terminal into raw mode, shows
// the session's output through the status bar, forwards every keystroke as
// its own frame, reports window-size changes, recognises Ctrl+B d, and on
// every way out gives the terminal back as it found it.
//
// One thread does it all: it waits in one epoll set over standard input, the
// connection, a signalfd and a timerfd (the detach prefix's second, and the
// bound on a redraw of the bar that waits for the session's saved cursor),
// and handles what is ready in that order of importance: signals, the
// agent's stream, the timer, keys. Keys are read as many as are there and each goes
// out as its own keystroke frame (the prefix and its next key as one), run
// through the detach keys' state machine (attach/prefix_key.h). The agent's
// envelopes are taken from a non-blocking feed that carries on from the
// reader of the request; their output goes through the status bar, and what
// one round puts on the screen goes out in one write. The first event that
// ends the attach (the detach keys, the session's end or the stream's, a
// terminating signal, a failure) decides the exit reason.
//
// Signals: from raw mode on, SIGWINCH, and SIGTERM, SIGHUP and SIGINT unless
// the process ignores them, are blocked in the calling thread and read from
// a signalfd. A terminating signal ends the loop; once the bar
// is left and the terminal settings are restored, the signal is raised again
// under the process's own disposition (so by default the process dies of it,
// leaving a usable terminal). The caller must be the only thread of the
// process that does not block these signals, as the command's main thread is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "attach/status_bar.h"
#include "base/error.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"

namespace quillvex::attach {

// Why an attach ended. 0 is never produced.
enum AttachExitReason : int {
  ExitDetached = 1,      // the user typed Ctrl+B d; a detach frame has been sent
  ExitSessionEnded = 2,  // "session.closed", or the connection reached its end
  ExitError = 3,         // terminal, stream or output failure
};

// The terminal an attach runs on; the defaults are the process's own.
struct AttachTerminal {
  int stdinFd = 0;   // keys are read here; raw mode is set here
  int stdoutFd = 1;  // the bar measures this terminal
  ByteWriter out;    // screen output; empty: fdByteWriter(stdoutFd)
};

// Runs one attach on `conn`, whose stream is read with `reader` (the very
// reader that read the agent's response: the first envelopes may sit in its
// buffer). `sid` is the full session id the agent returned. `heldSize`, when
// not {0, 0}, is the size other viewers held the session to just before the
// attach (the agent sends a session update only when the size changes, so
// one this terminal does not change would otherwise stay unknown). Fails
// only when the loop could not start ("stdin is not a terminal", "enter raw
// mode: ..."), with the terminal untouched; otherwise returns why the attach
// ended. The connection is closed when the loop returns.
base::Result<AttachExitReason> runAttachLoop(localipc::Conn& conn, localipc::JsonReader& reader,
                                             const std::string& sid, AttachTerminal term = {},
                                             std::pair<std::uint16_t, std::uint16_t> heldSize = {
                                                 0, 0});

// Columns and rows of the terminal on `fd` (standard output by default);
// 80 and 24 when it is no terminal or its size cannot be read.
std::pair<std::uint16_t, std::uint16_t> localTerminalSize(int fd = 1);

}  // namespace quillvex::attach
