// Output throughput of a session: a login shell runs `cat` of a large file
// on its terminal, served by a loop in this process, and one viewer takes
// every frame as it comes. Measured against a bare blocking read loop on a PTY whose shell is
// driven the same way, in the same run. Rounds alternate which of the two goes
// first, so that load from elsewhere on the machine falls on both alike; the
// figure is the median of the per-round ratios (best rounds shown too). The
// CPU time this process spends per MiB (the reading side only; the shell and
// cat are other processes) is printed as well: it varies far less with load.
//
//   session_throughput_bench [MiB] [ROUNDS]     (default 256 MiB, 5 rounds)
//
// Target: the session reaches at least 0.9 of the bare PTY's throughput.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "session/manager.h"
#include "session/pty.h"

using namespace quillvex;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
  double seconds = 0;
  std::size_t bytes = 0;
  double cpuSeconds = 0;  // this process's CPU time (user + system) during the run
  double mibPerSec() const { return static_cast<double>(bytes) / (1 << 20) / seconds; }
  double cpuMsPerMiB() const {
    return cpuSeconds * 1000 / (static_cast<double>(bytes) / (1 << 20));
  }
};

double processCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Writes a text file of about `mib` MiB: numbered lines of printable text.
std::string makeFile(const std::string& dir, std::size_t mib) {
  std::string path = dir + "/stream.txt";
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("create stream file");
    std::exit(1);
  }
  std::string line;
  std::size_t total = 0;
  for (std::size_t i = 0; total < mib << 20; ++i) {
    line = std::to_string(i) + " the quick brown fox jumps over the lazy dog 0123456789\n";
    std::fwrite(line.data(), 1, line.size(), f);
    total += line.size();
  }
  std::fclose(f);
  return path;
}

std::string command(const std::string& file) {
  return "stty -echo; cat " + file + "; exit\n";
}

// The bare PTY: the same shell on a PTY, read with a blocking loop into one
// 32 KiB buffer until the terminal is gone.
Run bareRun(const std::string& file) {
  auto p = session::startOnPty("/bin/sh", {"/bin/sh", "-l"},
                               session::sessionEnv(quillvex::base::processEnv(), "bench"), 80, 24);
  if (!p) {
    std::fprintf(stderr, "start: %s\n", p.error().text().c_str());
    std::exit(1);
  }
  int flags = fcntl(p->ptmx.get(), F_GETFL);
  fcntl(p->ptmx.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string cmd = command(file);
  auto start = Clock::now();
  double cpu0 = processCpuSeconds();
  if (write(p->ptmx.get(), cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size()))
    std::exit(1);
  auto buf = std::make_unique<std::uint8_t[]>(session::kReadBufferSize);
  Run r;
  for (;;) {
    ssize_t n = read(p->ptmx.get(), buf.get(), session::kReadBufferSize);
    if (n <= 0) break;
    r.bytes += static_cast<std::size_t>(n);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = processCpuSeconds() - cpu0;
  p->ptmx.reset();
  waitpid(p->pid, nullptr, 0);
  return r;
}

// A viewer that takes every frame as soon as it is told (the frames are
// built, as for a real viewer) and counts the output they carry.
class Counter : public session::Viewer {
 public:
  explicit Counter(std::shared_ptr<session::Session> s) : session_(std::move(s)) {
    cursor_.pos = session_->scrollback().end();
    start_ = cursor_.pos;
  }
  const std::string& id() const override { return id_; }
  std::uint64_t position() const override { return cursor_.pos; }
  void outputReady() override {
    while (session_->take(cursor_, 64 * 1024, id_)) {
    }
  }
  void resized(std::uint16_t, std::uint16_t) override {}
  void closed(std::string_view, int) override { outputReady(); }
  std::size_t bytes() const { return static_cast<std::size_t>(cursor_.pos - start_); }

 private:
  const std::string id_ = "bench";
  std::shared_ptr<session::Session> session_;
  session::Cursor cursor_;
  std::uint64_t start_ = 0;
};

Run sessionRun(const std::string& file) {
  base::Logger logger([](std::string_view) {}, base::Level::Warn);
  boost::asio::io_context ioc(1);
  bool closed = false;
  session::Manager::Hooks hooks;
  hooks.onClosed = [&](const std::string&, int) { closed = true; };
  session::Manager m(ioc, logger, 256 * 1024, std::chrono::hours(1), std::move(hooks));
  auto s = m.startSession("bench", "/bin/sh", 0, 0);
  if (!s) {
    std::fprintf(stderr, "start: %s\n", s.error().text().c_str());
    std::exit(1);
  }
  auto sub = std::make_shared<Counter>(*s);
  if (!m.addViewer("bench", sub)) std::exit(1);
  auto start = Clock::now();
  double cpu0 = processCpuSeconds();
  m.write("bench", base::base64Encode(command(file)));
  while (!closed) ioc.run_one();
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.cpuSeconds = processCpuSeconds() - cpu0;
  r.bytes = sub->bytes();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvbench.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::string file = makeFile(tmpl, mib);

  Run bestBare, bestSession;
  std::vector<double> ratios;
  double bareCpu = 0, sessionCpu = 0;
  for (int i = 0; i < rounds; ++i) {
    Run b, s;
    if (i % 2 == 0) {
      b = bareRun(file);
      s = sessionRun(file);
    } else {
      s = sessionRun(file);
      b = bareRun(file);
    }
    ratios.push_back(s.mibPerSec() / b.mibPerSec());
    bareCpu += b.cpuMsPerMiB() / rounds;
    sessionCpu += s.cpuMsPerMiB() / rounds;
    std::printf(
        "round %d: bare PTY %.0f MiB/s (%zu bytes), session %.0f MiB/s (%zu bytes), ratio %.2f\n",
        i + 1, b.mibPerSec(), b.bytes, s.mibPerSec(), s.bytes, ratios.back());
    if (bestBare.seconds == 0 || b.mibPerSec() > bestBare.mibPerSec()) bestBare = b;
    if (bestSession.seconds == 0 || s.mibPerSec() > bestSession.mibPerSec()) bestSession = s;
  }
  std::filesystem::remove_all(tmpl);

  std::sort(ratios.begin(), ratios.end());
  double median = ratios.size() % 2 == 1
                      ? ratios[ratios.size() / 2]
                      : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("cat of %zu MiB, %d rounds:\n", mib, rounds);
  std::printf("  bare PTY read loop     best %6.0f MiB/s\n", bestBare.mibPerSec());
  std::printf("  session, 1 subscriber  best %6.0f MiB/s\n", bestSession.mibPerSec());
  std::printf("  reader CPU per MiB   bare %.2f ms, session %.2f ms (mean)\n", bareCpu, sessionCpu);
  std::printf("  ratio session/bare   median %6.2f   (target >= 0.90) %s\n", median,
              median >= 0.9 ? "ok" : "BELOW TARGET");
  return 0;
}
