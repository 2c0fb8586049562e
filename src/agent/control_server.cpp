#include "agent/control_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "agent/control_requests.h"
#include "agent/instance_lock.h"
#include "agent/socket_feed.h"
#include "base/io.h"
#include "localipc/json_reader.h"
#include "localipc/socket.h"

namespace quillvex::agent {

namespace asio = boost::asio;
using boost::system::error_code;
using Protocol = asio::local::stream_protocol;

namespace {

// Connections accepted in one go before the loop serves the others again.
constexpr int kAcceptBatch = 64;

base::Result<> chmodSocket(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return base::fail(base::wrap("chmod socket", base::Error::sys("chmod " + path, errno)));
  }
  return {};
}

// Whether `fd` is a connected Unix stream socket of user `uid`.
bool isPeerOf(int fd, uid_t uid) {
  ucred peer{};
  socklen_t len = sizeof peer;
  int type = 0;
  socklen_t typeLen = sizeof type;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 &&
         ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLen) == 0 && type == SOCK_STREAM &&
         peer.uid == uid;
}

}  // namespace

// One accepted connection until its answer has gone: reading its request
// (under the request deadline), then writing the answer (under the write
// deadline; nothing is read meanwhile). A successful "new" or "attach" then
// hands the connection to an attach stream. Every handler holds the request
// alive and does nothing once it is done.
class ControlServer::Request final : public std::enable_shared_from_this<Request> {
 public:
  Request(ControlServer& server, Protocol::socket socket, std::int64_t n)
      : server_(server),
        socket_(std::move(socket)),
        n_(n),
        deadline_(server.ioc_),
        feed_(std::make_unique<localipc::JsonFeed>(server.options_.maxRequest)) {}

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Starts waiting for the request, under its deadline.
  void start() {
    armDeadline(server_.options_.requestTimeout);
    waitReadable();
  }

  // Ends the connection: closed, every wait cancelled, the server forgets
  // it. A size the request recorded for a viewer that never came is dropped,
  // so that it does not hold the terminal down. Repeatable.
  void end() noexcept {
    if (done_) return;
    const auto self = shared_from_this();
    done_ = true;
    try {
      if (answer_.sizeRecorded && answer_.stream) {
        answer_.stream->setViewerSize(localViewerID(n_), 0, 0);
      }
    } catch (...) {
    }
    error_code ec;
    socket_.shutdown(Protocol::socket::shutdown_both, ec);
    socket_.close(ec);
    ++deadlineGen_;
    deadline_.cancel();
    server_.requests_.erase(self);
  }

 private:
  // Runs a step; a failure to get memory (or any other exception) ends this
  // connection and no other.
  template <typename F>
  void guarded(F&& step) noexcept {
    try {
      step();
      return;
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
  }

  void failed(const char* what) noexcept {
    try {
      server_.logger_.warn("ipc connection error", {{"conn", n_}, {"error", what}});
    } catch (...) {
    }
    end();
  }

  void armDeadline(std::chrono::milliseconds after) {
    const std::uint64_t gen = ++deadlineGen_;
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (!ec && gen == self->deadlineGen_ && !self->done_) self->onDeadline();
    });
    deadlineArmed_ = true;
  }

  void cancelDeadline() {
    ++deadlineGen_;
    deadlineArmed_ = false;
    deadline_.cancel();
  }

  void onDeadline() {
    guarded([&] {
      server_.logger_.debug(answering_ ? "ipc write timeout" : "ipc request timeout",
                            {{"conn", n_}});
      end();
    });
  }

  void waitReadable() {
    socket_.async_wait(Protocol::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) {
                         if (self->done_ || ec == asio::error::operation_aborted) return;
                         self->guarded([&] { self->readRequest(); });
                       });
  }

  void waitWritable() {
    socket_.async_wait(Protocol::socket::wait_write,
                       [self = shared_from_this()](const error_code& ec) {
                         if (self->done_ || ec == asio::error::operation_aborted) return;
                         self->guarded([&] { self->sendAnswer(); });
                       });
  }

  // Takes what the peer sent (one read) and acts on a complete request.
  void readRequest() {
    if (!readIntoFeed(socket_.native_handle(), server_.readBuf_.get(), kReadSize, *feed_)) {
      waitReadable();
      return;
    }
    auto object = feed_->next();
    if (!object) {
      if (base::is(object.error(), localipc::kObjectTooLarge)) {
        server_.logger_.warn(
            "ipc request too large",
            {{"conn", n_}, {"limit", static_cast<std::int64_t>(server_.options_.maxRequest)}});
      }
      end();  // unreadable: closed without an answer
      return;
    }
    if (!*object) {
      waitReadable();
      return;
    }
    auto cmd = localipc::unmarshalCmd(**object);
    if (!cmd) {
      end();
      return;
    }
    cancelDeadline();
    answering_ = true;
    answer_ = answerRequest(server_.mgr_, server_.statusFn_, *cmd, n_);
    text_ = localipc::marshalResp(answer_.resp);
    text_ += '\n';
    // Bytes behind the request belong to the attach stream.
    feed_->setLimit(server_.options_.maxFrame);
    sendAnswer();
  }

  // Writes what the connection takes of the answer; once it is all out, the
  // connection ends or becomes an attach stream.
  void sendAnswer() {
    std::string_view rest(text_);
    rest.remove_prefix(sent_);
    auto taken = base::sendSome(socket_.native_handle(), rest);
    if (!taken) {
      end();
      return;
    }
    sent_ += *taken;
    if (sent_ < text_.size()) {
      if (!deadlineArmed_) armDeadline(server_.options_.writeTimeout);
      waitWritable();
      return;
    }
    cancelDeadline();
    if (!answer_.stream) {
      end();
      return;
    }
    // The attach stream takes the connection over, and the size recorded for
    // its viewer with it.
    const auto self = shared_from_this();
    done_ = true;
    server_.requests_.erase(self);
    auto session = std::move(answer_.stream);
    const std::uint64_t end = session->scrollback().end();
    const std::uint64_t cursor = answer_.replay ? session->scrollback().begin() : end;
    std::optional<std::uint64_t> replayEnd;
    if (answer_.replay) replayEnd = end;
    server_.startViewer(std::move(socket_),
                        LocalViewer::Setup{.conn = n_,
                                           .session = std::move(session),
                                           .cursor = cursor,
                                           .replayEnd = replayEnd,
                                           .feed = std::move(feed_),
                                           .writeTimeout = server_.options_.writeTimeout,
                                           .maxFrame = server_.options_.maxFrame});
  }

  ControlServer& server_;
  Protocol::socket socket_;
  const std::int64_t n_;
  asio::steady_timer deadline_;    // the request's, then the answer's
  std::uint64_t deadlineGen_ = 0;  // tells a stale expiry from the armed one
  bool deadlineArmed_ = false;
  std::unique_ptr<localipc::JsonFeed> feed_;
  bool answering_ = false;
  Answer answer_;
  std::string text_;  // the answer, and how much of it has gone
  std::size_t sent_ = 0;
  bool done_ = false;
};

ControlServer::ControlServer(asio::io_context& ioc, session::Manager& mgr, base::Logger& logger,
                             localipc::StatusFn statusFn, ControlOptions options)
    : ioc_(ioc),
      mgr_(mgr),
      logger_(logger),
      statusFn_(std::move(statusFn)),
      options_(options),
      uid_(::geteuid()),
      alive_(std::make_shared<char>()),
      acceptor_(ioc),
      acceptRetry_(ioc) {}

ControlServer::~ControlServer() {
  close();
}

base::Result<> ControlServer::start() {
  auto path = localipc::socketPath();
  if (!path) return base::fail(path.error());
  path_ = *path;
  if (auto r = localipc::ensureParentDir(path_); !r) {
    return base::fail(base::wrap("create ipc dir", r.error()));
  }

  const std::string running = "agent already running (socket " + path_ + " is responsive)";
  // The lock decides which agent runs, before anything on disk is touched.
  auto lock = lockInstance(lockPathFor(path_));
  if (!lock) return base::fail(lock.error());
  if (!*lock) return base::fail(running);
  base::UniqueFd lockFd = std::move(*lock);

  // An agent of a build without the lock may still answer on the socket; it
  // keeps it.
  if (auto probe = localipc::dialUnix(path_); probe) {
    (*probe)->close();
    return base::fail(running);
  }
  // Whatever is left at the path is stale.
  std::remove(path_.c_str());

  auto listener = localipc::Listener::bind(path_);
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

  try {
    readBuf_ = std::make_shared_for_overwrite<char[]>(kReadSize);
    error_code ec;
    acceptor_.assign(Protocol(), (*listener)->fd(), ec);
    if (ec) return undo(base::wrap("listen " + path_, base::Error(ec.message())));
    listenFd_ = (*listener)->release().release();  // the acceptor's now
    lockFd_ = std::move(lockFd);
    serving_ = true;
    waitAccept();
  } catch (const std::exception& e) {
    close();
    return base::fail(base::wrap("start ipc server", base::Error(e.what())));
  }
  return {};
}

base::Result<> ControlServer::start(SavedServer saved) {
  // Every descriptor handed over is this server's from here on: whatever is
  // not taken over is closed on the way out.
  auto own = [](int fd) { return base::UniqueFd(fd > 2 ? fd : -1); };
  base::UniqueFd listenFd = own(saved.listener);
  base::UniqueFd lockFd = own(saved.lock);
  std::vector<std::pair<SavedViewer, base::UniqueFd>> viewers;
  for (auto& v : saved.viewers) {
    base::UniqueFd fd = own(v.fd);
    viewers.emplace_back(std::move(v), std::move(fd));
  }
  auto path = localipc::socketPath();
  if (!path) return base::fail(path.error());
  path_ = *path;
  auto listener = localipc::Listener::adopt(listenFd.get());
  if (!listener) return base::fail(base::wrap("take over " + path_, listener.error()));
  (void)listenFd.release();  // the listener's now
  if (auto r = adoptInstanceLock(lockFd.get()); !r) {
    return base::fail(base::wrap("take over " + lockPathFor(path_), r.error()));
  }
  try {
    readBuf_ = std::make_shared_for_overwrite<char[]>(kReadSize);
    error_code ec;
    acceptor_.assign(Protocol(), (*listener)->fd(), ec);
    if (ec) return base::fail(base::wrap("take over " + path_, base::Error(ec.message())));
    listenFd_ = (*listener)->release().release();  // the acceptor's now
    lockFd_ = std::move(lockFd);
    serving_ = true;
    connID_ = std::max<std::int64_t>(saved.lastConn, 0);
    for (auto& [v, fd] : viewers) adoptViewer(std::move(v), std::move(fd));
    waitAccept();
  } catch (const std::exception& e) {
    // Nothing is served; a fresh start() may lock and bind again.
    close();
    closed_ = false;
    serving_ = false;
    return base::fail(base::wrap("start ipc server", base::Error(e.what())));
  }
  return {};
}

void ControlServer::close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  acceptRetry_.cancel();
  const bool listening = acceptor_.is_open();
  acceptor_.close(ec);
  listenFd_ = -1;
  // Each connection forgets itself as it ends.
  for (const auto& r : std::vector(requests_.begin(), requests_.end())) r->end();
  std::vector<std::shared_ptr<LocalViewer>> open;
  for (const auto& [n, v] : viewers_) open.push_back(v);
  for (const auto& v : open) v->finish();
  requests_.clear();
  viewers_.clear();
  // Remove the socket file only when this server listened on it, and before
  // the lock goes, so that it cannot be the file of the next agent.
  if (listening && serving_) ::unlink(path_.c_str());
  lockFd_.reset();
}

void ControlServer::waitAccept() {
  acceptor_.async_wait(Protocol::acceptor::wait_read,
                       [this, alive = std::weak_ptr<char>(alive_)](const error_code& ec) {
                         if (!alive.lock()) return;
                         acceptWaiting_ = false;
                         if (closed_ || paused_) return;
                         if (ec == asio::error::operation_aborted) {
                           waitAccept();
                           return;
                         }
                         acceptSome();
                       });
  acceptWaiting_ = true;
}

void ControlServer::retryAccept() {
  acceptRetry_.expires_after(options_.acceptRetry);
  acceptRetry_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const error_code&) {
    if (!alive.lock()) return;
    retryWaiting_ = false;
    if (closed_ || paused_) return;
    acceptSome();
  });
  retryWaiting_ = true;
}

void ControlServer::acceptSome() {
  try {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd =
          ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        acceptFailing_ = false;
        admit(fd);
        continue;
      }
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        waitAccept();
        return;
      }
      // A connection that went away before it was taken, or a signal.
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors, buffers or memory (or a failure nobody foresaw):
      // the connections wait in the backlog while the server pauses, said
      // once until an accept succeeds again.
      if (!acceptFailing_) {
        acceptFailing_ = true;
        logger_.warn("ipc accept error", {{"error", base::Error::sys("accept", err)}});
      }
      retryAccept();
      return;
    }
    // A long queue: the other connections' work runs before the next batch.
    asio::post(ioc_, [this, alive = std::weak_ptr<char>(alive_)] {
      if (!alive.lock()) return;
      batchPosted_ = false;
      if (closed_ || paused_) return;
      acceptSome();
    });
    batchPosted_ = true;
  } catch (const std::exception& e) {
    logger_.warn("ipc accept error", {{"error", e.what()}});
    if (!acceptArmed()) retryAccept();
  }
}

void ControlServer::admit(int fd) {
  base::UniqueFd owned(fd);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    logger_.warn("ipc peer unknown", {{"error", base::Error::sys("getsockopt", errno)}});
    return;
  }
  if (peer.uid != uid_) {
    logger_.warn("ipc peer refused", {{"uid", static_cast<std::int64_t>(peer.uid)},
                                      {"pid", static_cast<std::int64_t>(peer.pid)}});
    return;
  }
  const std::int64_t n = ++connID_;
  std::shared_ptr<Request> r;
  try {
    Protocol::socket socket(ioc_);
    error_code ec;
    socket.assign(Protocol(), owned.get(), ec);
    if (ec) {
      logger_.warn("ipc connection error", {{"conn", n}, {"error", ec.message()}});
      return;
    }
    (void)owned.release();  // the socket's now
    r = std::make_shared<Request>(*this, std::move(socket), n);
    requests_.insert(r);
    r->start();
  } catch (const std::exception& e) {
    logger_.warn("ipc connection error", {{"conn", n}, {"error", e.what()}});
    if (r) r->end();
  }
}

void ControlServer::startViewer(LocalViewer::Socket socket, LocalViewer::Setup setup) {
  const std::int64_t n = setup.conn;
  std::shared_ptr<LocalViewer> v;
  try {
    v = std::make_shared<LocalViewer>(
        std::move(socket), std::move(setup), readBuf_, logger_,
        [this, alive = std::weak_ptr<char>(alive_)](LocalViewer& ended) {
          if (alive.lock()) viewers_.erase(ended.conn());
        });
    viewers_[n] = v;
  } catch (const std::exception& e) {
    // The socket went with the failed viewer, or is closed with it here.
    logger_.warn("ipc connection error", {{"conn", n}, {"error", e.what()}});
    return;
  }
  v->start();
}

void ControlServer::adoptViewer(SavedViewer v, base::UniqueFd fd) {
  auto session = mgr_.getSession(v.session);
  if (!session || !isPeerOf(fd.get(), uid_) || ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    logger_.warn("ipc viewer not taken over", {{"conn", v.conn}, {"session_id", v.session}});
    return;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  connID_ = std::max(connID_, v.conn);
  Protocol::socket socket(ioc_);
  error_code ec;
  socket.assign(Protocol(), fd.get(), ec);
  if (ec) {
    logger_.warn("ipc viewer not taken over",
                 {{"conn", v.conn}, {"session_id", v.session}, {"error", ec.message()}});
    return;
  }
  (void)fd.release();  // the socket's now
  // A record without a cursor goes on from the newest byte; a cursor past it
  // (which a sound record never holds) is taken back to it.
  const std::uint64_t end = session->scrollback().end();
  const std::uint64_t cursor = std::min(v.cursor.value_or(end), end);
  std::optional<std::uint64_t> replayEnd;
  if (v.replayEnd) replayEnd = std::min(*v.replayEnd, end);
  auto feed = std::make_unique<localipc::JsonFeed>(options_.maxFrame);
  feed->append(v.input);
  startViewer(std::move(socket), LocalViewer::Setup{.conn = v.conn,
                                                    .session = std::move(session),
                                                    .cursor = cursor,
                                                    .replayEnd = replayEnd,
                                                    .partial = std::move(v.output),
                                                    .feed = std::move(feed),
                                                    .writeTimeout = options_.writeTimeout,
                                                    .maxFrame = options_.maxFrame});
}

void ControlServer::pause() {
  if (closed_ || paused_) return;
  paused_ = true;
  error_code ec;
  acceptor_.cancel(ec);
  acceptRetry_.cancel();
  for (const auto& r : std::vector(requests_.begin(), requests_.end())) r->end();
  for (const auto& [n, v] : viewers_) v->pause();
}

SavedServer ControlServer::save() const {
  SavedServer out;
  out.listener = listenFd_;
  out.lock = lockFd_.get();
  out.lastConn = connID_;
  for (const auto& [n, v] : viewers_) {
    if (!v->ended()) out.viewers.push_back(v->save());
  }
  return out;
}

void ControlServer::resume() {
  if (closed_ || !paused_) return;
  paused_ = false;
  std::vector<std::shared_ptr<LocalViewer>> open;
  for (const auto& [n, v] : viewers_) open.push_back(v);
  for (const auto& v : open) v->resume();
  // A wait whose cancellation has not been delivered yet arms itself again
  // when it is.
  try {
    if (!acceptArmed()) waitAccept();
  } catch (const std::exception& e) {
    logger_.warn("ipc accept error", {{"error", e.what()}});
  }
}

}  // namespace quillvex::agent
