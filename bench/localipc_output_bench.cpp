// Output throughput of a session seen through a local attach connection,
// against the bare PTY, in one run.
//
// Both sides run the same program on a PTY: a script that waits for one line
// of input and then prints a file of text lines. The bare side reads the PTY
// controller directly. The attach side is the agent's whole output path: the
// session's read thread, the scrollback ring, the local subscriber (Base64,
// JSON frame, outbox, one write per frame) and a client in this process that
// reads the connection as fast as it can, splits the stream into frames and
// counts the output bytes they carry. The two take turns, run by run, so that
// load from elsewhere on the machine falls on both alike. Beside the
// throughput it prints this process's CPU time per MiB, a figure that load
// from elsewhere disturbs far less than wall-clock time.
//
//   localipc_output_bench [MIB] [RUNS]     (default 64 MiB, 5 runs each)
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_loop.h"
#include "attach/frame_writer.h"
#include "base/log.h"
#include "localipc/client.h"
#include "localipc/json_reader.h"
#include "session/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillvex::localipc::Conn;
using quillvex::localipc::JsonReader;

std::string makeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qv-output-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// A file of `bytes` bytes of text lines, and the script that prints it.
std::string writeFixture(const std::string& dir, std::size_t bytes) {
  const std::string data = dir + "/output.txt";
  std::FILE* f = std::fopen(data.c_str(), "w");
  std::size_t written = 0;
  for (long i = 0; written < bytes; ++i) {
    char line[128];
    int n = std::snprintf(line, sizeof line,
                          "%08ld the quick brown fox jumps over the lazy dog 0123456789\n", i);
    std::fwrite(line, 1, static_cast<std::size_t>(n), f);
    written += static_cast<std::size_t>(n);
  }
  std::fclose(f);
  const std::string script = dir + "/print.sh";
  f = std::fopen(script.c_str(), "w");
  std::fprintf(f, "#!/bin/sh\nread go\nexec cat %s\n", data.c_str());
  std::fclose(f);
  ::chmod(script.c_str(), 0755);
  return script;
}

// CPU time (user and system) of this process so far, in seconds.
double cpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// Seconds, this process's CPU seconds and output bytes of one run.
struct Run {
  double seconds = 0;
  double cpu = 0;
  std::size_t bytes = 0;
  double mibPerSec() const { return static_cast<double>(bytes) / (1 << 20) / seconds; }
  // CPU microseconds this process spent per MiB of output.
  double cpuPerMiB() const { return cpu * 1e6 / (static_cast<double>(bytes) / (1 << 20)); }
};

Run bareRun(const std::string& script) {
  int master = -1;
  winsize ws{24, 80, 0, 0};
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    ::execl(script.c_str(), script.c_str(), "-l", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buf(32768);
  Run r;
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  (void)!::write(master, "\n", 1);
  for (;;) {
    ssize_t n = ::read(master, buf.data(), buf.size());
    if (n <= 0) break;
    r.bytes += static_cast<std::size_t>(n);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpuSeconds() - cpu0;
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return r;
}

// Output bytes carried by one "session.data" frame: the length of the Base64
// text after "data":{"session_id":"...","data":", less its padding.
std::size_t outputBytes(std::string_view frame) {
  static constexpr std::string_view kKey = ",\"data\":\"";
  auto at = frame.rfind(kKey);
  if (at == std::string_view::npos) return 0;
  std::string_view b64 = frame.substr(at + kKey.size());
  b64 = b64.substr(0, b64.find('"'));
  std::size_t n = b64.size() / 4 * 3;
  if (b64.ends_with("==")) {
    n -= 2;
  } else if (b64.ends_with("=")) {
    n -= 1;
  }
  return n;
}

Run attachRun(const std::string& script) {
  auto conn = quillvex::localipc::dial();
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().text().c_str());
    std::exit(1);
  }
  JsonReader reader(**conn);
  auto id = quillvex::localipc::doNew(**conn, reader, script, 80, 24);
  if (!id) {
    std::fprintf(stderr, "new: %s\n", id.error().text().c_str());
    std::exit(1);
  }
  quillvex::attach::FrameWriter frames(**conn, *id);
  Run r;
  auto start = Clock::now();
  double cpu0 = cpuSeconds();
  frames.sendData(std::string_view("\n"));
  for (;;) {
    auto frame = reader.next();
    if (!frame) break;
    if (frame->starts_with("{\"type\":\"session.data\"")) {
      r.bytes += outputBytes(*frame);
    } else if (frame->starts_with("{\"type\":\"session.closed\"")) {
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpu = cpuSeconds() - cpu0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string dir = makeTempDir();
  const std::string script = writeFixture(dir, mib << 20);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);

  quillvex::base::Logger logger(2, quillvex::base::Level::Warn);
  bench::AgentLoop agent(logger, std::chrono::days{7});
  if (auto r = agent.start(); !r) {
    std::fprintf(stderr, "start: %s\n", r.error().text().c_str());
    return 1;
  }

  std::vector<double> bare, attach, bareCpu, attachCpu;
  for (int i = 0; i < runs; ++i) {
    Run b = bareRun(script);
    Run a = attachRun(script);
    std::printf(
        "run %d: bare pty %7.1f MiB/s (%zu bytes, %5.0f us cpu/MiB)   local attach %7.1f MiB/s "
        "(%zu bytes, %5.0f us cpu/MiB)\n",
        i + 1, b.mibPerSec(), b.bytes, b.cpuPerMiB(), a.mibPerSec(), a.bytes, a.cpuPerMiB());
    bare.push_back(b.mibPerSec());
    attach.push_back(a.mibPerSec());
    bareCpu.push_back(b.cpuPerMiB());
    attachCpu.push_back(a.cpuPerMiB());
  }
  const double mb = median(bare), ma = median(attach);
  std::printf("median: bare pty %.1f MiB/s, local attach %.1f MiB/s, ratio %.2f (target >= 0.75)\n",
              mb, ma, ma / mb);
  std::printf(
      "median cpu of this process per MiB: bare reader %.0f us, agent path + attach reader %.0f "
      "us\n",
      median(bareCpu), median(attachCpu));
  agent.stop();
  std::filesystem::remove_all(dir);
  return 0;
}
