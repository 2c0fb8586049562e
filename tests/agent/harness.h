// Test helpers for the gateway link, shared by the agent and the command
// tests (header-only, so both test programs can use it): a child process
// read line by line, the stand-in service run as such a child, and a test
// certificate authority made with the openssl command line.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/testenv.h"

namespace quillvex::testing {

// A child process in its own process group, its standard input a pipe and
// its standard output and error read line by line by two threads. The
// destructor kills the group if the child is still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    std::vector<char*> av, ev;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      setpgid(0, 0);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    readers_.emplace_back([this, fd = out[0]] { readLines(fd, out_); });
    readers_.emplace_back([this, fd = err[0]] { readLines(fd, err_); });
  }

  ~Child() {
    if (!exited_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    closeStdin();
    for (auto& t : readers_) t.join();
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  void writeLine(const std::string& line) {
    std::string s = line + "\n";
    if (stdin_ >= 0) (void)!write(stdin_, s.data(), s.size());
  }
  void closeStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // Waits until some line of standard output (out=true) or error satisfies
  // pred; returns that line, or nullopt after `timeout`.
  std::optional<std::string> waitLine(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                      bool out = true) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : out ? out_ : err_) {
        if (pred(l)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<std::string> waitOut(const std::string& needle,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitLine([&](const std::string& l) { return l.find(needle) != std::string::npos; },
                    timeout);
  }
  std::optional<std::string> waitErr(const std::string& needle,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitLine([&](const std::string& l) { return l.find(needle) != std::string::npos; },
                    timeout, false);
  }

  std::vector<std::string> outLines() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The lines from index `from` on, and how many there are in all.
  std::vector<std::string> outLinesFrom(std::size_t from, std::size_t* total) {
    std::lock_guard lock(mu_);
    *total = out_.size();
    if (from >= out_.size()) return {};
    return {out_.begin() + static_cast<long>(from), out_.end()};
  }
  std::vector<std::string> errLines() {
    std::lock_guard lock(mu_);
    return err_;
  }
  std::string errText() {
    std::string s;
    for (const auto& l : errLines()) s += l + "\n";
    return s;
  }

  // Waits for the exit status (or -signal); nullopt after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        // What the child wrote last may still be in the pipes: give the
        // readers until their end of file (or a short bound, when a
        // grandchild still holds a pipe), so errText() and friends see it.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(2), [&] { return ended_ == 2; });
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void readLines(int fd, std::vector<std::string>& into) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        into.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!buf.empty()) into.push_back(buf);
    ++ended_;
    cv_.notify_all();
    close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_, err_;  // guarded by mu_
  int ended_ = 0;                       // readers at end of file; guarded by mu_
  std::vector<std::thread> readers_;
};

inline std::string standinPath() {
  return std::string(QUILLVEX_TOOLS_DIR) + "/quillvex-standin";
}

// The stand-in service (tools/standin.cpp) as a child process.
class Standin {
 public:
  // extraArgs: options of the stand-in (token and setup-key files, TLS files).
  explicit Standin(std::vector<std::string> extraArgs = {},
                   std::vector<std::string> env = currentEnv()) {
    std::vector<std::string> argv{standinPath()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    child_ = std::make_unique<Child>(argv, env);
    auto line = child_->waitOut("listening ");
    if (!line) {
      ADD_FAILURE() << "stand-in did not start: " << child_->errText();
      return;
    }
    url_ = line->substr(std::strlen("listening "));
  }

  const std::string& url() const { return url_; }
  Child& proc() { return *child_; }
  void send(const std::string& cmd) { child_->writeLine(cmd); }
  // Waits until every command sent so far has been applied (they run in
  // order; the echo of a "bytes" query comes after them).
  void sync() {
    std::string tag = "sync-" + std::to_string(++syncs_);
    send("bytes " + tag);
    EXPECT_TRUE(child_->waitOut("bytes " + tag + " "));
  }

  // The envelopes received from agents, in order (the "recv" lines).
  std::vector<boost::json::object> received() {
    std::vector<boost::json::object> out;
    for (const auto& l : child_->outLines()) {
      if (l.rfind("recv ", 0) != 0) continue;
      boost::json::error_code ec;
      auto v = boost::json::parse(l.substr(5), ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  // The types of the envelopes received from output line `from` on, without
  // decoding them (cheap on a flood of output), keep-alives left out; `next`
  // gets the index to continue from.
  std::vector<std::string> typesFrom(std::size_t from, std::size_t* next) {
    std::vector<std::string> out;
    static constexpr std::string_view kPrefix = "recv {\"type\":\"";
    for (const auto& l : child_->outLinesFrom(from, next)) {
      if (l.rfind(kPrefix, 0) != 0) continue;
      std::string type = l.substr(kPrefix.size(), l.find('"', kPrefix.size()) - kPrefix.size());
      if (type != "ping" && type != "pong") out.push_back(std::move(type));
    }
    return out;
  }
  // The types of the received envelopes, in order; only those whose
  // session id (in "session_id" or the snapshot's "id") is sid, when given.
  std::vector<std::string> types(const std::string& sid = "") {
    std::vector<std::string> out;
    for (const auto& o : received()) {
      if (!sid.empty() && sessionOf(o) != sid) continue;
      if (auto* t = o.if_contains("type"); t && t->is_string()) out.emplace_back(t->get_string());
    }
    return out;
  }
  // Every output byte received for session sid, decoded.
  std::string output(const std::string& sid) {
    std::string out;
    for (const auto& o : received()) {
      if (o.at("type") != "session.data" || sessionOf(o) != sid) continue;
      auto bytes = base::base64Decode(std::string_view(o.at("data").at("data").as_string()));
      if (bytes) out += *bytes;
    }
    return out;
  }
  bool waitOutput(const std::string& sid, const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitUntil([&] { return output(sid).find(needle) != std::string::npos; }, timeout);
  }
  // Waits until an envelope of this type (and session, when given) arrived.
  std::optional<boost::json::object> waitType(
      const std::string& type, const std::string& sid = "",
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<boost::json::object> found;
    waitUntil(
        [&] {
          for (const auto& o : received()) {
            if (o.at("type") == type.c_str() && (sid.empty() || sessionOf(o) == sid)) {
              found = o;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }
  std::size_t count(const std::string& type) {
    std::size_t n = 0;
    for (const auto& t : types()) n += t == type;
    return n;
  }

  static std::string sessionOf(const boost::json::object& o) {
    const auto* d = o.if_contains("data");
    if (!d || !d->is_object()) return "";
    const auto& data = d->as_object();
    if (auto* s = data.if_contains("session_id"); s && s->is_string())
      return std::string(s->get_string());
    if (auto* snap = data.if_contains("snapshot"); snap && snap->is_object()) {
      if (auto* id = snap->as_object().if_contains("id"); id && id->is_string()) {
        return std::string(id->get_string());
      }
    }
    return "";
  }

  static std::vector<std::string> currentEnv() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    return env;
  }

 private:
  std::unique_ptr<Child> child_;
  std::string url_;
  int syncs_ = 0;
};

// A throw-away certificate authority and a server certificate for
// 127.0.0.1, localhost and api.example.test, made in dir.
struct TestPKI {
  std::string caFile, certFile, keyFile;

  static TestPKI make(const std::string& dir) {
    TestPKI p{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    writeFile(dir + "/ext.cnf",
              "basicConstraints=CA:FALSE\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:api.example.test\n");
    auto env = Standin::currentEnv();
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/openssl");
      auto r = runProcess(args, env);
      EXPECT_EQ(r.exitCode, 0) << r.err;
    };
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/ca.key", "-out", p.caFile, "-days", "2", "-subj",
         "/CN=quillvex test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         p.keyFile, "-out", dir + "/server.csr", "-subj", "/CN=localhost"});
    run({"x509", "-req", "-in", dir + "/server.csr", "-CA", p.caFile, "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", p.certFile, "-days", "2", "-extfile", dir + "/ext.cnf"});
    return p;
  }
};

}  // namespace quillvex::testing
