#include "session/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/base64.h"
#include "base/process.h"
#include "base/short_id.h"
#include "session/pty.h"

namespace quillvex::session {
namespace {

// True when `dir` is an absolute path (without a NUL byte, which no path
// holds) to an existing folder, symbolic links followed.
bool isAbsoluteFolder(const std::string& dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Manager::Manager(base::Logger& logger, std::size_t scrollbackSize,
                 std::chrono::nanoseconds gracePeriod, Hooks hooks)
    : logger_(logger),
      scrollbackSize_(scrollbackSize),
      gracePeriod_(gracePeriod),
      hooks_(std::move(hooks)),
      gate_(std::make_shared<base::TaskGate>()) {}

Manager::~Manager() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) s->shutdown();
  all.clear();
  gate_->closeAndWait();
}

std::shared_ptr<Session> Manager::lookup(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

base::Result<std::shared_ptr<Session>> Manager::startSession(const std::string& id,
                                                             const std::string& shellArg,
                                                             std::uint16_t cols, std::uint16_t rows,
                                                             const std::string& workDir) {
  // The id is reserved before the shell starts, so two racing calls for one
  // id cannot both start a shell.
  {
    std::lock_guard lk(mu_);
    if (sessions_.contains(id) || starting_.contains(id))
      return base::fail("session " + std::string(base::shortID(id)) + " already exists");
    starting_.insert(id);
  }
  auto unreserve = [&] {
    std::lock_guard lk(mu_);
    starting_.erase(id);
  };

  Session::Setup setup{.id = id,
                       .shell = shellArg,
                       .cols = cols != 0 ? cols : kDefaultCols,
                       .rows = rows != 0 ? rows : kDefaultRows,
                       .scrollbackSize = scrollbackSize_,
                       .gracePeriod = gracePeriod_};
  if (setup.shell.empty()) {
    const char* env = std::getenv("SHELL");
    setup.shell = env != nullptr && *env != '\0' ? env : std::string(kDefaultShell);
  }
  if (isAbsoluteFolder(workDir)) setup.workDir = workDir;
  const char* pathVar = std::getenv("PATH");
  auto path = base::lookPath(setup.shell, pathVar != nullptr ? pathVar : "");
  if (!path) {
    unreserve();
    return base::fail(path.error());
  }
  setup.path = std::move(*path);
  {
    std::lock_guard lk(mu_);
    setup.seq = nextSeq_++;
  }
  auto opened = Session::open(std::move(setup), *this, logger_, gate_);
  if (!opened) {
    unreserve();
    return base::fail(opened.error());
  }
  std::shared_ptr<Session> s = std::move(*opened);
  {
    std::lock_guard lk(mu_);
    starting_.erase(id);
    sessions_[id] = s;
  }
  if (auto r = s->start(); !r) {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
    return base::fail(r.error());
  }
  if (hooks_.onCreated) hooks_.onCreated(s->info());
  return s;
}

std::shared_ptr<Session> Manager::getSession(const std::string& id) const {
  return lookup(id);
}

std::vector<SessionInfo> Manager::listSessions() const {
  std::vector<std::pair<std::uint64_t, SessionInfo>> list;
  {
    std::lock_guard lk(mu_);
    list.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) list.emplace_back(s->seq(), s->info());
  }
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const base::Time& ta = a.second.createdAt;
    const base::Time& tb = b.second.createdAt;
    if (ta.unixSec() != tb.unixSec()) return ta.unixSec() < tb.unixSec();
    if (ta.nanos() != tb.nanos()) return ta.nanos() < tb.nanos();
    return a.first < b.first;
  });
  std::vector<SessionInfo> out;
  out.reserve(list.size());
  for (auto& [seq, info] : list) out.push_back(std::move(info));
  return out;
}

void Manager::write(const std::string& id, std::string_view base64Data) {
  auto s = lookup(id);
  if (!s) return;
  auto data = base::base64Decode(base64Data);
  if (!data || data->empty()) return;
  s->write(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
}

void Manager::close(const std::string& id) {
  if (auto s = lookup(id)) s->kill();
}

void Manager::closeAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) s->kill();
}

base::Result<> Manager::addSubscriber(const std::string& sessionID, std::shared_ptr<Subscriber> sub,
                                      bool replay) {
  if (!sub) return base::fail("no subscriber");
  auto s = lookup(sessionID);
  if (!s) return base::fail("session not found");
  return s->addSubscriber(std::move(sub), replay);
}

void Manager::removeSubscriber(const std::string& sessionID, const std::string& subID) {
  if (auto s = lookup(sessionID)) s->removeSubscriber(subID);
}

void Manager::removeSubscriberBy(const SubscriberPredicate& pred) {
  std::vector<std::pair<std::shared_ptr<Session>, std::string>> pairs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [sid, s] : sessions_) {
      for (auto& subID :
           s->matchSubscribers([&](const std::string& subID) { return pred(sid, subID); })) {
        pairs.emplace_back(s, std::move(subID));
      }
    }
  }
  for (const auto& [s, subID] : pairs) s->removeSubscriber(subID);
}

void Manager::setSubscriberSize(const std::string& sessionID, const std::string& subID,
                                std::uint16_t cols, std::uint16_t rows) {
  if (auto s = lookup(sessionID)) s->setSubscriberSize(subID, cols, rows);
}

base::Result<> Manager::pause(std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<std::shared_ptr<Session>> paused;
  base::Result<> result;
  for (auto& s : all) {
    if (s->pause(timeout)) {
      paused.push_back(s);
    } else if (!s->waitDone(std::chrono::milliseconds(0))) {
      result =
          base::fail("session " + std::string(base::shortID(s->id())) + " did not pause in time");
      paused.push_back(s);  // resume() takes it up whenever it pauses
      break;
    }
  }
  std::lock_guard lk(mu_);
  paused_ = std::move(paused);
  return result;
}

std::vector<SavedSession> Manager::save() const {
  std::vector<std::shared_ptr<Session>> paused;
  {
    std::lock_guard lk(mu_);
    paused = paused_;
  }
  std::sort(paused.begin(), paused.end(),
            [](const auto& a, const auto& b) { return a->seq() < b->seq(); });
  std::vector<SavedSession> out;
  out.reserve(paused.size());
  for (const auto& s : paused) out.push_back(s->save());
  return out;
}

void Manager::resume() {
  std::vector<std::shared_ptr<Session>> paused;
  {
    std::lock_guard lk(mu_);
    paused.swap(paused_);
  }
  for (const auto& s : paused) {
    if (auto r = s->resume(); !r) {
      logger_.error("session resume failed",
                    {{"session_id", base::shortID(s->id())}, {"error", r.error()}});
    }
  }
}

void Manager::restore(std::vector<SavedSession> saved) {
  for (auto& rec : saved) {
    const std::string id = rec.id;
    const pid_t pid = rec.pid;
    const int terminal = rec.terminal;
    {
      std::lock_guard lk(mu_);
      if (sessions_.contains(id)) {
        logger_.error("session restore failed",
                      {{"session_id", base::shortID(id)}, {"error", "duplicate id"}});
        continue;
      }
    }
    auto s = Session::restore(std::move(rec), scrollbackSize_, gracePeriod_, *this, logger_, gate_);
    if (!s) {
      logger_.error("session restore failed",
                    {{"session_id", base::shortID(id)}, {"error", s.error()}});
      // What cannot be carried on must not linger: the shell, when it is
      // this process's child, and the terminal.
      siginfo_t info{};
      if (pid > 0 &&
          ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      if (terminal > 2 && ::isatty(terminal) != 0) ::close(terminal);
      continue;
    }
    std::lock_guard lk(mu_);
    nextSeq_ = std::max(nextSeq_, (*s)->seq() + 1);
    sessions_[id] = *s;
    restored_.push_back(std::move(*s));
  }
}

void Manager::startRestored() {
  std::vector<std::shared_ptr<Session>> restored;
  {
    std::lock_guard lk(mu_);
    restored.swap(restored_);
  }
  for (const auto& s : restored) {
    if (auto r = s->start(); !r) {
      logger_.error("session restore failed",
                    {{"session_id", base::shortID(s->id())}, {"error", r.error()}});
      std::lock_guard lk(mu_);
      sessions_.erase(s->id());
    }
  }
}

void Manager::sessionUpdated(const SessionInfo& info) {
  if (hooks_.onUpdated) hooks_.onUpdated(info);
}

void Manager::sessionEnded(Session& s, int exitCode) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(s.id());
    if (it != sessions_.end() && it->second.get() == &s) sessions_.erase(it);
  }
  logger_.info("session ended", {{"session_id", base::shortID(s.id())}, {"exit_code", exitCode}});
  if (hooks_.onClosed) hooks_.onClosed(s.id(), exitCode);
}

}  // namespace quillvex::session
