// The agent at scale, as a whole process: `quillvex run` with private
// folders (its gateway link points at nothing that answers), driven over
// its local socket with the local protocol.
//
//   idle     sessions are created one by one ("new", the prompt awaited on
//            its attach stream, then "session.detach"), and listed; the
//            agent's threads (/proc/PID/status Threads) at 0, 10 and all of
//            them, and its memory per idle session: the growth of VmRSS and
//            of Pss (/proc/PID/smaps_rollup) from 0 sessions, divided by
//            their number.
//   flood    some of them print at once, each to a local viewer of its own
//            that this program reads: each shell prints a known number of
//            'Q' bytes, then an end marker. Every byte is counted (decoded);
//            the agent's CPU time over the flood per MB delivered.
//
//   session_scale_bench [--sessions N] [--printers N] [--mib-each N]
//     --sessions  idle sessions                   (default 1000)
//     --printers  sessions printing at once        (default 100)
//     --mib-each  MiB each of them prints          (default 8)
//
// The agent needs about two descriptors a session: the soft limit of open
// files is raised to the hard one first (the agent inherits it).
#include <poll.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "localipc/client.h"
#include "localipc/json_reader.h"
#include "localipc/protocol.h"
#include "proto/envelope.h"
#include "whole_process.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::stopping;
namespace ipc = quillvex::localipc;

struct Options {
  int sessions = 1000, printers = 100;
  long long mibEach = 8;
};

std::string dataFrame(const std::string& sid, std::string_view bytes) {
  std::string f;
  quillvex::proto::appendSessionDataFrame(
      f, sid,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size()));
  return f;
}

// Decoded output of the object a reader or feed just handed out, when it is
// a "session.data" envelope.
std::optional<std::string> outputOf(const std::optional<quillvex::proto::SessionDataFrameView>& f) {
  if (!f) return std::nullopt;
  auto bytes = quillvex::base::base64Decode(f->data);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Starts one session and waits for its shell's prompt on the attach stream;
// then detaches. The session's id, or an error text.
quillvex::base::Result<std::string> newIdleSession() {
  auto conn = ipc::dial();
  if (!conn) return quillvex::base::fail(conn.error());
  (*conn)->setDeadline(Clock::now() + 20s);
  ipc::JsonReader reader(**conn);
  auto id = ipc::doNew(**conn, reader, "/bin/sh", 80, 24);
  if (!id) return quillvex::base::fail(id.error());
  (*conn)->setDeadline(Clock::now() + 20s);
  // The prompt: "$ ", or "# " for the superuser's login shell.
  std::string seen;
  while (seen.find("$ ") == std::string::npos && seen.find("# ") == std::string::npos) {
    auto obj = reader.next();
    if (!obj) return quillvex::base::fail("no prompt: " + obj.error().text());
    if (auto out = outputOf(reader.dataFrame())) seen += *out;
  }
  (void)(*conn)->writeAll(R"({"type":"session.detach","data":{"session_id":")" + *id + "\"}}");
  return *id;
}

// CPU time of this process, seconds.
struct Sample {
  long long threads = -1, rssKiB = -1, pssKiB = -1;
};

Sample sample(pid_t pid) {
  return {bench::statusField(pid, "Threads"), bench::statusField(pid, "VmRSS"),
          bench::smapsRollupField(pid, "Pss")};
}

// One viewer of a printing session.
struct Viewer {
  std::string id;
  std::shared_ptr<ipc::Conn> conn;
  std::unique_ptr<ipc::JsonReader> reader;
  long long bytes = 0, qs = 0;
  std::string tail;  // the last bytes seen, for a marker cut in two
  bool done = false, failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!bench::parseOptions(argc, argv,
                           {{"--sessions", &opt.sessions, 100000},
                            {"--printers", &opt.printers, 100000},
                            {"--mib-each", &opt.mibEach, 100000}})) {
    std::fprintf(stderr, "usage: %s [--sessions N] [--printers N (<= sessions)] [--mib-each N]\n",
                 argv[0]);
    return 2;
  }
  bench::catchStopSignals();
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &nofile);
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  std::printf("open files limit: %llu (about %d needed); load before: %s\n",
              static_cast<unsigned long long>(nofile.rlim_cur), 2 * opt.sessions + 64,
              bench::loadAverage().c_str());

  bench::TempDir tmp("qvscale");
  if (tmp.path.empty()) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string& dir = tmp.path;
  for (const char* sub : {"/home", "/run", "/config", "/config/quillvex"}) {
    ::mkdir((dir + sub).c_str(), 0700);
  }
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"TERM", "xterm-256color"},
      {"SHELL", "/bin/sh"},
      {"PS1", "$ "},
      {"HOME", dir + "/home"},
      {"XDG_RUNTIME_DIR", dir + "/run"},
      {"XDG_CONFIG_HOME", dir + "/config"}};
  // This process dials the agent's socket by the same variables.
  for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  const auto env = bench::environment(vars);
  bench::writeText(dir + "/config/quillvex/agent.yaml",
                   "api_url: http://127.0.0.1:1\n"
                   "gateway_url: ws://127.0.0.1:1/ws/agent\n"
                   "agent_token: bench\n"
                   "host_id: bench\n"
                   "device_name: bench\n");
  const pid_t agent = bench::spawn({bench::programUnderTest(), "run"}, env);
  struct Cleanup {
    pid_t pid;
    ~Cleanup() { bench::endProcess(pid); }
  } cleanup{agent};
  if (!bench::waitForPath(dir + "/run/quillvex-agent.sock", 10s)) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  ::usleep(500 * 1000);
  const Sample at0 = sample(agent);

  // Idle sessions.
  std::fprintf(stderr, "creating %d sessions...\n", opt.sessions);
  Sample at10;
  const auto createStart = Clock::now();
  for (int i = 0; i < opt.sessions && !stopping(); ++i) {
    auto id = newIdleSession();
    if (!id) {
      std::fprintf(stderr, "session %d: %s\n", i + 1, id.error().text().c_str());
      return 1;
    }
    if (i + 1 == 10) {
      ::usleep(300 * 1000);
      at10 = sample(agent);
    }
  }
  const double createSeconds = std::chrono::duration<double>(Clock::now() - createStart).count();
  std::vector<ipc::SessionEntry> listed;
  for (const auto end = Clock::now() + 30s; Clock::now() < end && !stopping();) {
    auto conn = ipc::dial();
    if (conn) {
      (*conn)->setDeadline(Clock::now() + 10s);
      if (auto l = ipc::doList(**conn)) listed = std::move(*l);
    }
    if (listed.size() >= static_cast<std::size_t>(opt.sessions)) break;
    ::usleep(100 * 1000);
  }
  ::usleep(1000 * 1000);
  const Sample atAll = sample(agent);
  if (stopping()) return 130;

  std::printf("\nidle: %d sessions created in %.1f s (every prompt seen), %zu listed\n",
              opt.sessions, createSeconds, listed.size());
  std::printf("%-12s | %7s | %10s | %10s\n", "sessions", "threads", "VmRSS KiB", "Pss KiB");
  std::printf("-------------+---------+------------+-----------\n");
  std::printf("%-12d | %7lld | %10lld | %10lld\n", 0, at0.threads, at0.rssKiB, at0.pssKiB);
  std::printf("%-12d | %7lld | %10lld | %10lld\n", 10, at10.threads, at10.rssKiB, at10.pssKiB);
  std::printf("%-12d | %7lld | %10lld | %10lld\n", opt.sessions, atAll.threads, atAll.rssKiB,
              atAll.pssKiB);
  const double rssPer = static_cast<double>(atAll.rssKiB - at0.rssKiB) / opt.sessions;
  const double pssPer = static_cast<double>(atAll.pssKiB - at0.pssKiB) / opt.sessions;
  std::printf("per idle session: VmRSS %.1f KiB, Pss %.1f KiB\n", rssPer, pssPer);
  std::printf("targets: threads <= 4 at %d sessions: %s; <= 12 KiB per idle session (VmRSS): %s\n",
              opt.sessions, atAll.threads <= 4 ? "holds" : "does not hold",
              rssPer <= 12 ? "holds" : "does not hold");
  std::fflush(stdout);

  // The flood.
  const long long each = opt.mibEach * 1024 * 1024;
  std::fprintf(stderr, "flood: %d sessions printing %lld MiB each...\n", opt.printers, opt.mibEach);
  std::vector<Viewer> viewers;
  for (int i = 0; i < opt.printers && i < static_cast<int>(listed.size()); ++i) {
    Viewer v;
    auto conn = ipc::dial();
    if (!conn) {
      std::fprintf(stderr, "viewer %d: %s\n", i + 1, conn.error().text().c_str());
      return 1;
    }
    v.conn = *conn;
    v.conn->setDeadline(Clock::now() + 10s);
    v.reader = std::make_unique<ipc::JsonReader>(*v.conn);
    auto id = ipc::doAttach(*v.conn, *v.reader, listed[static_cast<std::size_t>(i)].id, 80, 24);
    v.conn->setDeadline(Clock::now() + 10s);
    if (!id) {
      std::fprintf(stderr, "viewer %d: %s\n", i + 1, id.error().text().c_str());
      return 1;
    }
    v.id = *id;
    viewers.push_back(std::move(v));
  }
  const std::string marker = "qv-end-7";
  const std::string command =
      "head -c " + std::to_string(each) + " /dev/zero | tr '\\0' '\\121'; echo qv-end-$((7+0))\n";
  const double cpu0 = bench::cpuSeconds(agent), self0 = bench::selfCPU();
  const auto start = Clock::now();
  for (auto& v : viewers) {
    v.conn->setDeadline(Clock::now() + 10s);
    if (!v.conn->writeAll(dataFrame(v.id, command))) v.failed = true;
    // From here on reads wait in poll, under the flood's own deadline.
    v.conn->setDeadline(Clock::time_point::max());
  }
  std::vector<pollfd> fds;
  std::size_t open = viewers.size();
  char chunk[65536];
  auto lastByte = Clock::now();
  const auto deadline = start + std::chrono::seconds(60 + opt.printers * opt.mibEach / 2);
  // Takes every complete envelope held by a viewer's feed.
  auto drain = [&](Viewer& v) {
    for (;;) {
      auto obj = v.reader->feed().next();
      if (!obj) {
        v.failed = true;
        return;
      }
      if (!*obj) return;
      auto out = outputOf(v.reader->feed().dataFrame());
      if (!out) continue;
      v.bytes += static_cast<long long>(out->size());
      v.qs += std::count(out->begin(), out->end(), 'Q');
      v.tail += *out;
      if (v.tail.find(marker) != std::string::npos) v.done = true;
      if (v.tail.size() > marker.size()) v.tail.erase(0, v.tail.size() - marker.size());
    }
  };
  for (auto& v : viewers) drain(v);
  while (!stopping() && Clock::now() < deadline && Clock::now() - lastByte < 30s) {
    fds.clear();
    std::vector<Viewer*> polled;
    for (auto& v : viewers) {
      if (v.done || v.failed) continue;
      fds.push_back({v.conn->fd(), POLLIN, 0});
      polled.push_back(&v);
    }
    open = polled.size();
    if (open == 0) break;
    ::poll(fds.data(), fds.size(), 1000);
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Viewer& v = *polled[k];
      auto n = v.conn->read(chunk, sizeof chunk);
      if (!n || *n == 0) {
        v.failed = true;
        continue;
      }
      lastByte = Clock::now();
      v.reader->feed().append(std::string_view(chunk, *n));
      drain(v);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu1 = bench::cpuSeconds(agent), self1 = bench::selfCPU();
  const Sample during = sample(agent);
  if (stopping()) return 130;

  long long total = 0, complete = 0, qs = 0;
  for (const auto& v : viewers) {
    total += v.bytes;
    qs += v.qs;
    complete += v.done && v.qs == each;
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("\nflood: %zu sessions printing %lld MiB each at once, each to a viewer of its own\n",
              viewers.size(), opt.mibEach);
  std::printf("  viewers with every byte and the end marker: %lld of %zu\n", complete,
              viewers.size());
  std::printf("  printed bytes delivered: %lld of %lld (%.2f%%); all bytes decoded: %.1f MB\n", qs,
              each * static_cast<long long>(viewers.size()),
              100.0 * static_cast<double>(qs) /
                  static_cast<double>(each * static_cast<long long>(viewers.size())),
              mb);
  std::printf("  wall %.2f s, %.1f MB/s in all; agent CPU %.2f s, %.2f ms per MB delivered\n",
              seconds, mb / seconds, cpu1 - cpu0, mb > 0 ? (cpu1 - cpu0) * 1e3 / mb : 0.0);
  std::printf(
      "  agent threads during the flood: %lld; the viewers' reader (this program) used\n"
      "  %.0f%% of a CPU (near 100: it may be what held the flood back)\n",
      during.threads, 100 * (self1 - self0) / seconds);
  int shown = 0;
  for (const auto& v : viewers) {
    if ((!v.done || v.qs != each) && ++shown <= 5) {
      std::printf("  short: %s got %lld of %lld%s\n", v.id.substr(0, 8).c_str(), v.qs, each,
                  v.failed ? " (stream ended)"
                  : v.done ? ""
                           : " (no end marker)");
    }
  }
  if (shown > 5) std::printf("  ... and %d more short\n", shown - 5);
  std::printf("load after: %s\n", bench::loadAverage().c_str());
  return 0;
}
