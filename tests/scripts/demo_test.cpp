// scripts/demo on the programs of this build (QUILLVEX_DEMO_BUILD), with its
// temporary folder in a private TMPDIR: however it is stopped, and whatever
// became of its output, it leaves no folder (and so no secret) and no
// process behind.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "attach/attach_harness.h"
#include "support/testenv.h"

namespace quillvex::scripts {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDemo = std::string(QUILLVEX_SOURCE_DIR) + "/scripts/demo";

// The entries of a folder, by name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// The answer to "GET PATH" on 127.0.0.1:PORT, as it came (empty when the
// connection failed).
std::string httpGet(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      out = testing::readUntilClosed(fd).value_or("");
    }
  }
  ::close(fd);
  return out;
}

class DemoTest : public ::testing::Test {
 protected:
  std::vector<std::string> env() {
    return home_.env({{"TMPDIR", tmp_.path()}, {"QUILLVEX_DEMO_BUILD", QUILLVEX_BINARY_DIR}});
  }

  // True once no process of the group `pgid` is left.
  static bool groupGone(pid_t pgid) {
    return testing::waitUntil([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }, 30s);
  }

  testing::TestHome home_;
  testing::TempDir tmp_;
};

// The demo in a process group of its own, its standard output and error in
// one pipe, as under `scripts/demo 2>&1 | tee demo.log`.
class PipedDemo {
 public:
  explicit PipedDemo(const std::vector<std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char*> ev;
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      const char* argv[] = {kDemo.c_str(), nullptr};
      ::execve(argv[0], const_cast<char**>(argv), ev.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~PipedDemo() {
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeOutput();
  }

  pid_t pid() const { return pid_; }

  // Reads the output until it holds `text`; false at its end or after the bound.
  bool readUntil(const std::string& text, std::chrono::seconds bound = 300s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (seen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(deadline)) return false;
    }
    return true;
  }
  // Reads the output to its end (bounded).
  const std::string& readAll(std::chrono::seconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (readSome(deadline)) {
    }
    return seen_;
  }
  // Closes the reading end, as a tee that has died.
  void closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // The demo's exit: status, or -signal; nullopt when it is still running
  // after the bound.
  std::optional<int> wait(std::chrono::seconds bound = 60s) {
    int st = 0;
    bool done = testing::waitUntil([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, bound);
    if (!done) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  const std::string& seen() const { return seen_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

// Ctrl+C on `scripts/demo 2>&1 | tee demo.log`: the whole group gets SIGINT
// and the pipe's reader is gone before the clean-up writes a word.
TEST_F(DemoTest, CtrlCWithItsOutputPipeGoneStillCleansUp) {
  PipedDemo demo(env());
  ASSERT_TRUE(demo.readUntil("==> press Ctrl+C to stop")) << demo.seen();
  EXPECT_THAT(demo.seen(), ::testing::HasSubstr("hello from the gateway"));
  EXPECT_THAT(demo.seen(), ::testing::HasSubstr("quillvex-standin --help lists them"));
  ASSERT_EQ(entries(tmp_.path()).size(), 1u) << "the demo's folder";

  demo.closeOutput();
  ASSERT_EQ(::kill(-demo.pid(), SIGINT), 0);
  EXPECT_TRUE(demo.wait());
  EXPECT_TRUE(groupGone(demo.pid()));
  EXPECT_THAT(entries(tmp_.path()), ::testing::IsEmpty());
}

// The demo's first line names the web page (with its key), whose page the
// stand-in serves, and it prints the line that gives a second terminal the
// demo's environment, where `quillvex` is this build's and lists the demo's
// session.
TEST_F(DemoTest, ItPrintsThePageAndTheEnvironmentForASecondTerminal) {
  PipedDemo demo(env());
  ASSERT_TRUE(demo.readUntil("==> press Ctrl+C to stop")) << demo.seen();
  const std::string& out = demo.seen();
  std::smatch page;
  ASSERT_TRUE(std::regex_search(
      out, page,
      std::regex(R"(==> open http://127\.0\.0\.1:(\d+)/\?key=[0-9a-f]{32} in a browser\n)")))
      << out;
  EXPECT_EQ(out.find("==> "), static_cast<std::size_t>(page.position(0))) << out;
  EXPECT_THAT(httpGet(std::stoi(page[1]), "/"), ::testing::StartsWith("HTTP/1.0 200 OK"));

  std::smatch source;
  ASSERT_TRUE(std::regex_search(out, source, std::regex(R"(\n\. (/\S+/env)\n)"))) << out;
  const std::string work = tmp_.path() + "/" + entries(tmp_.path()).at(0);
  EXPECT_EQ(source[1], work + "/env");
  auto list = testing::runProcess({"/bin/bash", "-c", ". " + source[1].str() + " && quillvex list"},
                                  home_.env({{"PATH", "/usr/bin:/bin"}}));
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_THAT(list.out, ::testing::HasSubstr("\ndemo "));
  EXPECT_THAT(list.out, ::testing::StartsWith("ID "));

  ASSERT_EQ(::kill(-demo.pid(), SIGINT), 0);
  EXPECT_TRUE(demo.wait());
  EXPECT_TRUE(groupGone(demo.pid()));
}

// A SIGTERM to the script alone: it stops the agent and the stand-in itself
// and says so.
TEST_F(DemoTest, TerminatedItStopsEverythingAndSaysSo) {
  PipedDemo demo(env());
  ASSERT_TRUE(demo.readUntil("==> press Ctrl+C to stop")) << demo.seen();
  const std::string work = tmp_.path() + "/" + entries(tmp_.path()).at(0);
  ASSERT_EQ(::kill(demo.pid(), SIGTERM), 0);
  const std::string& out = demo.readAll();
  EXPECT_THAT(out,
              ::testing::EndsWith("\n==> stopped: nothing left running, " + work + " removed\n"));
  EXPECT_EQ(demo.wait(), 143);
  EXPECT_TRUE(groupGone(demo.pid()));
  EXPECT_THAT(entries(tmp_.path()), ::testing::IsEmpty());
}

// On a terminal the demo attaches to its session; after Ctrl+B d it shows
// its hints again, and Ctrl+C then ends it and cleans up.
TEST_F(DemoTest, OnATerminalItAttachesAndRepeatsItsHintsAfterADetach) {
  testing::PtyProgram demo({kDemo}, env(), 100, 30);
  std::size_t at = demo.waitFor("==> attaching here to session 'demo'", 0, 300s);
  at = demo.waitFor("Ctrl+B d = detach", at);
  demo.type(
      "\x02"
      "d");
  at = demo.waitFor("[quillvex] detached from demo", at);
  at = demo.waitFor("The agent is running. Try,", at);
  at = demo.waitFor("==> press Ctrl+C to stop", at);
  demo.type("\x03");
  demo.waitFor("==> stopped: nothing left running", at);
  EXPECT_EQ(demo.waitExit(60s), 130);
  EXPECT_TRUE(testing::waitUntil([&] { return entries(tmp_.path()).empty(); }, 30s));
}

}  // namespace
}  // namespace quillvex::scripts
