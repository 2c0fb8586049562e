#include "support/tmux_pane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <utility>

namespace quillvex::testing {

std::string findTmux() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = dir + "/tmux";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::vector<std::string> PaneLook::text() const {
  std::vector<std::string> out = rows;
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string PaneLook::dump() const {
  std::string s = "cursor " + std::to_string(cx) + "," + std::to_string(cy) + " in " +
                  std::to_string(width) + "x" + std::to_string(height) + "\n";
  for (std::size_t i = 0; i < rows.size(); ++i) s += std::to_string(i) + "|" + rows[i] + "\n";
  return s;
}

TmuxPane::TmuxPane(std::string tmux, std::vector<std::string> env,
                   const std::vector<std::string>& command, int cols, int rows,
                   const std::string& cwd)
    : tmux_(std::move(tmux)), env_(std::move(env)) {
  std::vector<std::string> argv{
      "new-session", "-d", "-s", "w", "-x", std::to_string(cols), "-y", std::to_string(rows)};
  if (!cwd.empty()) argv.insert(argv.end(), {"-c", cwd});
  argv.insert(argv.end(), command.begin(), command.end());
  const auto r = run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TmuxPane::~TmuxPane() {
  run({"kill-server"});
}

void TmuxPane::type(const std::string& text) {
  run({"send-keys", "-t", "w", "-l", text});
}

void TmuxPane::press(const std::vector<std::string>& keys) {
  std::vector<std::string> argv{"send-keys", "-t", "w"};
  argv.insert(argv.end(), keys.begin(), keys.end());
  run(argv);
}

void TmuxPane::resize(int cols, int rows) {
  const auto r =
      run({"resize-window", "-t", "w", "-x", std::to_string(cols), "-y", std::to_string(rows)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

PaneLook TmuxPane::look() {
  const auto r = run({"capture-pane", "-p", "-t", "w", ";", "display-message", "-p", "-t", "w",
                      "#{cursor_x} #{cursor_y} #{pane_width} #{pane_height}"});
  PaneLook s;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (r.exitCode != 0 || lines.empty()) return s;
  std::istringstream last(lines.back());
  last >> s.cx >> s.cy >> s.width >> s.height;
  lines.pop_back();
  s.rows = std::move(lines);
  return s;
}

std::optional<PaneLook> TmuxPane::waitFor(const std::function<bool(const PaneLook&)>& want,
                                          std::string_view what, std::chrono::milliseconds bound) {
  PaneLook s;
  if (waitUntil([&] { return want(s = look()); }, bound)) return s;
  ADD_FAILURE() << "the pane never showed " << what << "; last look:\n" << s.dump();
  return std::nullopt;
}

ProcessResult TmuxPane::run(std::vector<std::string> args) {
  args.insert(args.begin(), {tmux_, "-S", dir_.file("tmux.sock"), "-f", "/dev/null"});
  return runProcess(args, env_, "", std::chrono::seconds(20));
}

}  // namespace quillvex::testing
