// Helpers shared by the test programs: private temporary folders, running the
// built program as a child process, and waiting on events with a bound.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillvex::testing {

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of the
// object and restores the earlier value after. Only for single-threaded parts
// of a test: the environment is process-wide.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A private HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR for one test, as an
// environment for child processes (env()) or for this process (apply()).
class TestHome {
 public:
  TestHome();
  const std::string& home() const { return home_; }
  const std::string& configHome() const { return config_; }
  const std::string& runtimeDir() const { return runtime_; }
  // The current environment with HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR
  // replaced, plus `extra` (NAME -> value; an empty optional removes NAME).
  std::vector<std::string> env(
      const std::map<std::string, std::optional<std::string>>& extra = {}) const;

 private:
  TempDir dir_;
  std::string home_, config_, runtime_;
};

struct ProcessResult {
  int exitCode = -1;  // exit status, or -signal when killed by a signal
  std::string out;    // everything written to standard output
  std::string err;    // everything written to standard error
};

// Runs `argv` (argv[0] is the program path) with environment `env` and the
// given standard input, waits up to `timeout` (then SIGKILLs it and fails the
// current test), and returns its output and exit status.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& stdinText = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The built program's path (the quillvex target of this build).
std::string programPath();

// Polls `pred` every few milliseconds until it is true or `timeout` passes.
// Returns the last answer of pred.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Everything the peer sends on the connected socket `fd` until it ends the
// connection (end of stream or reset); nullopt when it is still open after
// `timeout`.
std::optional<std::string> readUntilClosed(
    int fd, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Writes a whole file with the given mode, replacing it.
void writeFile(const std::string& path, const std::string& content, int mode = 0644);

}  // namespace quillvex::testing
