#include "localipc/server.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/quote.h"
#include "localipc/subscriber.h"
#include "proto/envelope.h"

namespace quillvex::localipc {

namespace {

std::string subscriberID(std::int64_t n) {
  return "local:" + std::to_string(n);
}

Resp failure(std::string text) {
  return Resp{.OK = false, .Error = std::move(text)};
}

base::Result<> chmodSocket(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return base::fail(base::wrap("chmod socket", base::Error::sys("chmod " + path, errno)));
  }
  return {};
}

}  // namespace

base::Result<std::string> newSessionID() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::sys("read random bytes", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0xF];
  }
  return id;
}

std::vector<SessionInfo> toWireSessions(const std::vector<session::SessionInfo>& sessions) {
  std::vector<SessionInfo> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    out.push_back(SessionInfo{.ID = s.id,
                              .Shell = s.shell,
                              .Cols = s.cols,
                              .Rows = s.rows,
                              .CreatedAt = s.createdAt,
                              .Subscribers = s.subscribers});
  }
  return out;
}

Server::Server(session::Manager& mgr, base::Logger& logger, StatusFn statusFn)
    : mgr_(mgr), logger_(logger), statusFn_(std::move(statusFn)) {}

Server::~Server() {
  Close();
}

base::Result<> Server::Start() {
  auto path = SocketPath();
  if (!path) return base::fail(path.error());
  path_ = *path;
  if (auto r = ensureParentDir(path_); !r)
    return base::fail(base::wrap("create ipc dir", r.error()));

  // Another agent answering on the socket keeps it; nothing on disk is touched.
  if (auto probe = dialUnix(path_); probe) {
    (*probe)->close();
    return base::fail("agent already running (socket " + path_ + " is responsive)");
  }
  // Whatever is left at the path is stale.
  std::remove(path_.c_str());

  auto listener = Listener::Bind(path_);
  if (!listener) return base::fail(base::wrap("listen " + path_, listener.error()));
  // The file was created 0600; make sure of it before anyone can connect
  // (connections are refused until listen()), and again after.
  auto undo = [&](base::Error err) {
    listener->reset();
    ::unlink(path_.c_str());
    return base::fail(std::move(err));
  };
  if (auto r = chmodSocket(path_); !r) return undo(r.error());
  if (auto r = (*listener)->listen(); !r) return undo(base::wrap("listen " + path_, r.error()));
  if (auto r = chmodSocket(path_); !r) return undo(r.error());

  listener_ = std::move(*listener);
  acceptThread_ = std::thread(&Server::acceptLoop, this);
  return {};
}

void Server::Close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lock(tasksMu_);
      closing_ = true;
    }
    if (listener_) listener_->wake();
    if (acceptThread_.joinable()) acceptThread_.join();
    {
      std::lock_guard lock(connsMu_);
      for (const auto& conn : conns_) conn->close();
    }
    std::vector<std::thread> done;
    {
      std::unique_lock lock(tasksMu_);
      tasksCv_.wait(lock, [this] { return tasks_.empty(); });
      done.swap(finished_);
    }
    for (auto& t : done) t.join();
    // Remove the socket file only when this server made it.
    if (listener_) {
      listener_.reset();
      ::unlink(path_.c_str());
    }
  });
}

void Server::acceptLoop() {
  for (;;) {
    auto conn = listener_->accept();
    if (!conn) {
      bool closing;
      {
        std::lock_guard lock(tasksMu_);
        closing = closing_;
      }
      if (!closing) logger_.warn("ipc accept error", {{"error", conn.error()}});
      return;
    }
    reapFinished();
    trackConn(*conn);
    std::int64_t n = ++connID_;
    std::lock_guard lock(tasksMu_);
    tasks_.emplace(n, std::thread(&Server::connTask, this, *conn, n));
  }
}

void Server::connTask(std::shared_ptr<Conn> conn, std::int64_t n) {
  handleConn(conn, n);
  conn->close();
  untrackConn(conn);
  std::lock_guard lock(tasksMu_);
  // The accept thread inserted this entry before this thread could get here.
  auto it = tasks_.find(n);
  finished_.push_back(std::move(it->second));
  tasks_.erase(it);
  tasksCv_.notify_all();
}

void Server::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(tasksMu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

void Server::trackConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(connsMu_);
  conns_.insert(conn);
}

void Server::untrackConn(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(connsMu_);
  conns_.erase(conn);
}

base::Result<std::string> Server::resolveID(const std::string& query) const {
  std::vector<std::string> candidates;
  for (const auto& s : mgr_.ListSessions()) {
    if (s.id == query) return s.id;
    if (s.id.starts_with(query)) candidates.push_back(s.id);
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) return base::fail("no session matching " + base::quote(query));
  return base::fail("ambiguous prefix " + base::quote(query) + " (" +
                    std::to_string(candidates.size()) + " matches)");
}

void Server::handleConn(const std::shared_ptr<Conn>& conn, std::int64_t n) {
  JsonReader reader(*conn);
  auto cmd = readCmd(reader);
  if (!cmd) return;  // unreadable: closed without an answer

  // The session a successful "new" or "attach" turns this connection into a
  // viewer of; empty for every other answer.
  std::string streamID;
  Resp resp;
  if (cmd->Op == kOpList) {
    resp = Resp{.OK = true, .Sessions = toWireSessions(mgr_.ListSessions())};
  } else if (cmd->Op == kOpNew) {
    auto id = newSessionID();
    auto started = id ? mgr_.StartSession(*id, cmd->Shell, cmd->Cols, cmd->Rows)
                      : base::Result<std::shared_ptr<session::Session>>(base::fail(id.error()));
    if (!started) {
      resp = failure(started.error().text());
    } else {
      if (cmd->Cols != 0 && cmd->Rows != 0) {
        mgr_.SetSubscriberSize(*id, subscriberID(n), cmd->Cols, cmd->Rows);
      }
      resp = Resp{.OK = true, .ID = *id};
      streamID = *id;
    }
  } else if (cmd->Op == kOpKill || cmd->Op == kOpAttach) {
    if (cmd->ID.empty()) {
      resp = failure("id required");
    } else if (auto full = resolveID(cmd->ID); !full) {
      resp = failure(full.error().text());
    } else if (cmd->Op == kOpKill) {
      mgr_.Close(*full);
      resp = Resp{.OK = true, .ID = *full};
    } else {
      if (cmd->Cols != 0 && cmd->Rows != 0) {
        mgr_.SetSubscriberSize(*full, subscriberID(n), cmd->Cols, cmd->Rows);
      }
      resp = Resp{.OK = true, .ID = *full};
      streamID = *full;
    }
  } else if (cmd->Op == kOpStatus) {
    if (!statusFn_) {
      resp = failure("status unavailable");
    } else {
      resp = Resp{.OK = true, .Status = statusFn_()};
    }
  } else {
    resp = failure("unknown op: " + cmd->Op);
  }

  auto written = writeResp(*conn, resp);
  if (written && !streamID.empty()) runAttachStream(conn, reader, streamID, n);
}

void Server::runAttachStream(const std::shared_ptr<Conn>& conn, JsonReader& reader,
                             const std::string& sid, std::int64_t n) {
  const std::string subID = subscriberID(n);
  auto sub = std::make_shared<LocalSubscriber>(subID, sid, conn, logger_);
  if (auto added = mgr_.AddSubscriber(sid, sub, true); !added) {
    logger_.warn("add subscriber failed", {{"session_id", sid}, {"error", added.error()}});
    sub->stop();
    return;
  }
  std::jthread pump([sub] { sub->pump(); });

  for (;;) {
    auto text = reader.next();
    if (!text) break;
    // Keystrokes come as data frames in their compact form: read straight.
    if (const auto& frame = reader.dataFrame()) {
      mgr_.Write(sid, frame->data);
      continue;
    }
    auto env = proto::parseEnvelope(*text);
    if (!env) break;  // unreadable: as if the viewer had closed
    // The session id inside the payloads is not looked at: the stream
    // belongs to the session named in the response.
    if (env->Type == proto::kTypeSessionData) {
      proto::SessionData data;
      if (env->ParsePayload(data)) mgr_.Write(sid, data.Data);
    } else if (env->Type == proto::kTypeSessionResize) {
      proto::SessionResize size;
      if (env->ParsePayload(size)) mgr_.SetSubscriberSize(sid, subID, size.Cols, size.Rows);
    } else if (env->Type == proto::kTypeSessionDetach) {
      break;
    } else if (env->Type == proto::kTypeSessionClose) {
      mgr_.Close(sid);
      break;
    }
  }
  mgr_.RemoveSubscriber(sid, subID);
  sub->stop();
}

}  // namespace quillvex::localipc
