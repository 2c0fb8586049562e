// An upgrade in place as the user meets it: the built program runs as the
// agent with N sessions whose scrollback is full, one of them attached to a
// viewer on a PTY while its shell prints a line every millisecond; the agent
// gets SIGUSR2 and hands itself over to its program file. Two figures per
// round, read off the viewer's byte stream:
//
//   first byte  from the signal until the first output byte that the new
//               image delivered (the end of the stream's longest pause after
//               the signal);
//   pause       how long the viewer's stream stood still.
//
// The signal includes the old image's check of the program file (it runs it
// once), the pause, the record, the exec and the new image's start.
//
//   handover_bench [--sessions N] [--rounds N]     (defaults 100 and 5)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A program on a PTY of its own (80x24), read by this process.
struct Pty {
  pid_t pid = -1;
  int fd = -1;
  std::string screen;

  Pty(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid = forkpty(&fd, nullptr, nullptr, &ws);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) close(fd);
  }
  void type(std::string_view keys) { (void)!write(fd, keys.data(), keys.size()); }
  // Reads what is there, waiting at most `wait`; the time of the read.
  std::size_t pump(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return 0;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    screen.append(buf, static_cast<std::size_t>(n));
    if (screen.size() > (1u << 20)) screen.erase(0, screen.size() - (1u << 19));
    return static_cast<std::size_t>(n);
  }
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      if (screen.find(text) != std::string::npos) return true;
      pump(20ms);
    }
    return screen.find(text) != std::string::npos;
  }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 100, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--sessions" && v > 0) {
      sessions = v;
    } else if (a == "--rounds" && v > 0) {
      rounds = v;
    } else {
      std::fprintf(stderr, "usage: %s [--sessions N] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  char tmpl[] = "/tmp/quillvex-handover-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  for (const char* sub : {"/home", "/run", "/config", "/config/quillvex", "/bin"}) {
    mkdir((dir + sub).c_str(), 0700);
  }
  const std::string qv = dir + "/bin/quillvex";
  std::filesystem::copy_file(QUILLVEX_BIN, qv);
  std::ofstream(dir + "/config/quillvex/agent.yaml")
      << "api_url: http://127.0.0.1:1\ngateway_url: ws://127.0.0.1:1/ws\n"
         "agent_token: bench\nhost_id: bench\ndevice_name: bench\n";
  std::vector<std::string> env = {"TERM=xterm-256color",
                                  "SHELL=/bin/sh",
                                  "PS1=$ ",
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "HOME=" + dir + "/home",
                                  "XDG_RUNTIME_DIR=" + dir + "/run",
                                  "XDG_CONFIG_HOME=" + dir + "/config"};
  const std::string log = dir + "/agent.log";

  pid_t agent = fork();
  if (agent == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    std::vector<char*> ev;
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    char* av[] = {const_cast<char*>(qv.c_str()), const_cast<char*>("run"), nullptr};
    execve(av[0], av, ev.data());
    _exit(127);
  }
  int rc = 1;
  {
    const auto started = Clock::now();
    while (access((dir + "/run/quillvex-agent.sock").c_str(), F_OK) != 0 &&
           Clock::now() - started < 10s) {
      usleep(10000);
    }
    // The sessions: each prints a little more than its scrollback holds,
    // then its viewer detaches.
    std::fprintf(stderr, "filling %d sessions...\n", sessions);
    for (int i = 0; i < sessions; ++i) {
      Pty p({qv, "new", "--shell", "/bin/sh"}, env);
      p.type("head -c 210000 /dev/urandom | base64; echo fi''lled\r");
      if (!p.waitFor("filled", 30s)) {
        std::fprintf(stderr, "session %d did not fill\n", i);
        goto out;
      }
      p.type("\x02");
      p.type("d");
      p.waitFor("detached", 10s);
    }
    {
      Pty viewer({qv, "new", "--shell", "/bin/sh"}, env);
      viewer.type("while :; do echo tick; sleep 0.001; done\r");
      viewer.waitFor("tick\r\ntick", 10s);
      std::vector<double> firsts, pauses;
      for (int r = 0; r < rounds; ++r) {
        const std::size_t upgradesBefore = [&] {
          std::size_t n = 0;
          const std::string text = slurp(log);
          for (std::size_t at = 0; (at = text.find("agent upgraded", at)) != std::string::npos;
               ++at) {
            ++n;
          }
          return n;
        }();
        // Reads for a while first, so that the stream runs at its pace.
        const auto warm = Clock::now() + 300ms;
        while (Clock::now() < warm) viewer.pump(5ms);
        const auto signalled = Clock::now();
        kill(agent, SIGUSR2);
        Clock::time_point last = signalled, resumed{};
        Clock::duration longest{};
        const auto end = signalled + 10s;
        while (Clock::now() < end) {
          if (viewer.pump(5ms) == 0) continue;
          const auto now = Clock::now();
          if (now - last > longest) {
            longest = now - last;
            resumed = now;
          }
          last = now;
          // Done once the new image said so and the stream runs again.
          if (now - signalled > 200ms && resumed != Clock::time_point{} && now - resumed > 100ms) {
            std::size_t n = 0;
            const std::string text = slurp(log);
            for (std::size_t at = 0; (at = text.find("agent upgraded", at)) != std::string::npos;
                 ++at) {
              ++n;
            }
            if (n > upgradesBefore) break;
          }
        }
        firsts.push_back(ms(resumed - signalled));
        pauses.push_back(ms(longest));
        std::fprintf(stderr, "round %d: first byte %.1f ms, pause %.1f ms\n", r + 1, firsts.back(),
                     pauses.back());
      }
      std::sort(firsts.begin(), firsts.end());
      std::sort(pauses.begin(), pauses.end());
      std::printf(
          "\nupgrade in place, %d sessions with full scrollback (256 KiB each), one viewer;\n"
          "%d rounds, median (lowest-highest):\n"
          "  SIGUSR2 to the first byte from the new image: %.1f ms (%.1f-%.1f)\n"
          "  the viewer's stream stood still:              %.1f ms (%.1f-%.1f)\n",
          sessions + 1, rounds, firsts[firsts.size() / 2], firsts.front(), firsts.back(),
          pauses[pauses.size() / 2], pauses.front(), pauses.back());
      const std::string text = slurp(log);
      // Where the last round's time went, from the log's own times.
      std::printf("the last round in the agent's log:\n");
      std::istringstream lines(text);
      std::vector<std::string> phases;
      for (std::string l; std::getline(lines, l);) {
        for (const char* msg : {"msg=\"upgrade requested\"", "msg=\"starting agent\"",
                                "msg=\"local ipc listening\"", "msg=\"agent upgraded\""}) {
          if (l.find(msg) != std::string::npos) phases.push_back(l);
        }
      }
      const std::size_t shown = std::min<std::size_t>(phases.size(), 4);
      for (std::size_t i = phases.size() - shown; i < phases.size(); ++i) {
        std::printf("  %s\n", phases[i].c_str());
      }
      if (text.find("level=ERROR") != std::string::npos) {
        std::fprintf(stderr, "the agent logged an error:\n%s", text.c_str());
      } else {
        rc = 0;
      }
    }
  }
out:
  kill(agent, SIGTERM);
  waitpid(agent, nullptr, 0);
  std::filesystem::remove_all(dir);
  return rc;
}
