// Output throughput of a session as seen by a reader on the gateway: a shell
// cats a file on its PTY; the agent (in this process) relays it over a ws
// link on loopback to the stand-in gateway, which decodes every frame. The
// same cat on a bare PTY, read by this process, is the baseline; the ratio
// of the two is printed at the end (goal: >= 0.6).
//
//   build: cmake -DQUILLVEX_BUILD_BENCH=ON ...; ninja agent_throughput_bench
//   run:   build/.../bench/agent_throughput_bench
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "base/log.h"
#include "config/config.h"

namespace {

constexpr std::size_t kPayload = 32u << 20;  // bytes of the file each iteration cats

std::string gDir;              // a private folder for the file, the socket and the config
std::string gDataFile;         // kPayload bytes of text lines
double gBare = 0, gAgent = 0;  // best bytes per second of each path

void prepare() {
  if (!gDir.empty()) return;
  char tmpl[] = "/tmp/quillvex-bench-XXXXXX";
  gDir = mkdtemp(tmpl);
  gDataFile = gDir + "/data.txt";
  std::ofstream f(gDataFile, std::ios::binary);
  std::string line(99, 'x');
  line += '\n';
  for (std::size_t n = 0; n < kPayload; n += line.size()) f << line;
  setenv("XDG_RUNTIME_DIR", gDir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", gDir.c_str(), 1);
  setenv("HOME", gDir.c_str(), 1);
  setenv("SHELL", "/bin/sh", 1);
}

// A child process with pipes on its standard input and output.
struct Proc {
  pid_t pid = -1;
  FILE* in = nullptr;
  FILE* out = nullptr;

  explicit Proc(const std::vector<std::string>& argv) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      std::vector<char*> av;
      for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = fdopen(toChild[1], "w");
    out = fdopen(fromChild[0], "r");
  }
  ~Proc() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    fclose(in);
    fclose(out);
  }
  void send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in);
    std::fflush(in);
  }
  // Reads lines until one starts with prefix; returns it.
  std::string until(const std::string& prefix) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, out)) {
      if (std::strncmp(buf, prefix.c_str(), prefix.size()) == 0) return buf;
    }
    std::fprintf(stderr, "stand-in ended early\n");
    std::abort();
  }
};

// Baseline: cat the file on a fresh PTY and read everything.
void BM_BarePty(benchmark::State& state) {
  prepare();
  std::vector<char> buf(32768);
  for (auto _ : state) {
    int master = -1;
    winsize ws{24, 80, 0, 0};
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      execl("/bin/cat", "cat", gDataFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::size_t total = 0;
    for (;;) {
      ssize_t n = read(master, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    close(master);
    waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// The agent's path: PTY, ring, Base64, JSON frame, WebSocket, the gateway's
// decoding, until the gateway counted the file's bytes.
void BM_AgentToGateway(benchmark::State& state) {
  prepare();
  std::string tokenFile = gDir + "/token";
  std::ofstream(tokenFile) << "bench-token";
  Proc gw({QUILLVEX_TOOLS_DIR "/quillvex-standin", "--quiet", "--token-file", tokenFile});
  std::string url = gw.until("listening ");
  url = url.substr(std::strlen("listening "));
  url.pop_back();
  quillvex::base::Logger logger([](std::string_view) {}, quillvex::base::Level::Error);

  auto agent = std::make_unique<quillvex::agent::Agent>(
      quillvex::config::Config{url, url, "bench-token", "bench-host", "bench"}, logger);
  std::stop_source stop;
  std::thread runner([&] { (void)agent->run(stop.get_token()); });
  // Wait for the link, then open the session.
  while (agent->state()->status != "connected")
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gw.send("open bench 80 24 /bin/sh");
  while (agent->sessions().listSessions().empty() ||
         agent->sessions().listSessions()[0].subscribers == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::uint64_t seen = 0;
  auto received = [&] {
    gw.send("bytes bench");
    std::string l = gw.until("bytes bench ");
    return std::stoull(l.substr(std::strlen("bytes bench ")));
  };
  seen = received();
  for (auto _ : state) {
    gw.send("type bench cat " + gDataFile + "\\n");
    // The file's lines arrive with CR LF on the terminal.
    std::uint64_t want = seen + kPayload + kPayload / 100;
    gw.send("wait-bytes bench " + std::to_string(want));
    gw.until("reached bench ");
    seen = received();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  stop.request_stop();
  runner.join();
  agent.reset();
}

BENCHMARK(BM_BarePty)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentToGateway)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the best rate of each path and prints their ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // GetAdjustedRealTime: milliseconds per iteration.
      double rate = static_cast<double>(kPayload) / r.GetAdjustedRealTime() * 1e3;
      if (r.benchmark_name().find("BM_BarePty") != std::string::npos) gBare = rate;
      if (r.benchmark_name().find("BM_AgentToGateway") != std::string::npos) gAgent = rate;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (gBare > 0 && gAgent > 0) {
    std::printf(
        "bare pty: %.1f MB/s, agent to gateway (ws, loopback): %.1f MB/s, ratio %.2f (goal >= "
        "0.60)\n",
        gBare / 1e6, gAgent / 1e6, gAgent / gBare);
  }
  std::error_code ec;
  if (!gDir.empty()) std::filesystem::remove_all(gDir, ec);
  return 0;
}
