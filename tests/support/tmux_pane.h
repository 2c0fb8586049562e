// A real terminal for tests of what a screen shows: one pane of a private
// tmux server, driven with send-keys and read with capture-pane.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/testenv.h"

namespace quillvex::testing {

// The tmux program on PATH; empty when there is none (the caller skips).
std::string findTmux();

// One look at a pane: its rows (tmux cuts each row's trailing blanks), the
// cursor (0-based) and the pane's size.
struct PaneLook {
  std::vector<std::string> rows;
  int cx = -1, cy = -1, width = 0, height = 0;

  // The rows without the blank ones at the end.
  std::vector<std::string> text() const;
  // The look for a failure message: the cursor and size, then each row.
  std::string dump() const;
};

// A private tmux server (its socket in a temporary folder of its own, no
// configuration file) with one pane running `command` with environment `env`
// in folder `cwd` (empty: the current one). The server is killed when the
// object goes away. Every tmux command has a bound; a failing one fails the
// test.
class TmuxPane {
 public:
  TmuxPane(std::string tmux, std::vector<std::string> env, const std::vector<std::string>& command,
           int cols, int rows, const std::string& cwd = {});
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Types text as it is.
  void type(const std::string& text);
  // Presses keys by tmux's names (Tab, C-u, C-l).
  void press(const std::vector<std::string>& keys);
  // Changes the window's size, as a terminal window drawn larger or smaller.
  void resize(int cols, int rows);

  // The screen and the cursor, read in one command so that they agree.
  PaneLook look();
  // Looks at the pane until `want` holds for what it shows and returns that
  // look; fails the test with the last look when it does not within
  // `bound`.
  std::optional<PaneLook> waitFor(const std::function<bool(const PaneLook&)>& want,
                                  std::string_view what,
                                  std::chrono::milliseconds bound = std::chrono::seconds(15));

 private:
  ProcessResult run(std::vector<std::string> args);

  const std::string tmux_;
  const std::vector<std::string> env_;
  TempDir dir_;
};

}  // namespace quillvex::testing
