#include "localipc/server.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>

#include "localipc/json_reader.h"
#include "localipc/subscriber.h"
#include "proto/envelope.h"

namespace quillvex::localipc {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Bytes taken from a connection in one read.
constexpr std::size_t kReadSize = 64 * 1024;
// Connections accepted in one go before the loop serves the others again.
constexpr int kAcceptBatch = 64;

std::string subscriberID(std::int64_t n) {
  return "local:" + std::to_string(n);
}

Resp failure(std::string text) {
  return Resp{.ok = false, .error = std::move(text)};
}

base::Result<> chmodSocket(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) {
    return base::fail(base::wrap("chmod socket", base::Error::sys("chmod " + path, errno)));
  }
  return {};
}

// Takes the single-instance lock on `lockPath`, creating the file (0600) if
// need be: the descriptor that holds it, or none when another open of the
// file holds it (another agent, or another server of this process).
base::Result<base::UniqueFd> lockInstance(const std::string& lockPath) {
  base::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::fail(base::wrap("lock " + lockPath, base::Error::sys("open", errno)));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) return base::UniqueFd();
    return base::fail(base::wrap("lock " + lockPath, base::Error::sys("flock", err)));
  }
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

std::vector<SessionEntry> toWireSessions(const std::vector<session::SessionInfo>& sessions) {
  std::vector<SessionEntry> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    out.push_back(SessionEntry{.id = s.id,
                               .shell = s.shell,
                               .cols = s.cols,
                               .rows = s.rows,
                               .createdAt = s.createdAt,
                               .subscribers = s.subscribers});
  }
  return out;
}

// The I/O context of the loop and what waits on it for the listener.
struct Server::Loop {
  ~Loop() {
    // The listener's descriptor belongs to the Listener, not to the watch.
    if (listenWatch.is_open()) listenWatch.release();
  }

  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::posix::stream_descriptor listenWatch{ioc};
  asio::steady_timer acceptRetry{ioc};
  asio::steady_timer pauseCheck{ioc};
};

// One accepted connection on the loop: its request, its answer and, after a
// successful "new" or "attach", its attach stream. Every member is used on
// the loop thread only, except wake() and onWriterThread(), which the
// connection's subscriber calls from any thread.
//
// Phases: Request (reading it, under the request deadline), Answer (writing
// the response, under the write deadline; nothing is read), Stream (reading
// the viewer's frames; the subscriber's output is written when the
// connection takes it), Done. Every handler holds the connection alive and
// does nothing once it is Done.
class Server::Connection final : public WriterLoop,
                                 public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& server, std::shared_ptr<Conn> conn, std::int64_t n)
      : server_(server),
        executor_(server.loop_->ioc.get_executor()),
        conn_(std::move(conn)),
        n_(n),
        subID_(subscriberID(n)),
        watch_(server.loop_->ioc),
        deadline_(server.loop_->ioc),
        feed_(server.options_.maxRequest) {}

  ~Connection() override {
    if (sub_) sub_->stop();
    // The descriptor belongs to conn_, not to the watch.
    if (watch_.is_open()) watch_.release();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts waiting for the request, under its deadline.
  void start() {
    watch_.assign(conn_->fd());
    armDeadline(server_.options_.requestTimeout);
    waitReadable();
  }

  // Ends the connection: a viewer leaves its session, the socket is shut
  // down, pending waits are cancelled and the server forgets it. Repeatable.
  void end() noexcept {
    if (phase_ == Phase::Done) return;
    const bool attached = attached_;
    phase_ = Phase::Done;
    try {
      if (attached) {
        server_.mgr_.removeSubscriber(streamID_, subID_);
      } else if (sizeRecorded_) {
        // The request recorded this viewer's size, but the viewer never came
        // (its answer could not be written): its size must not hold the
        // terminal down.
        server_.mgr_.setSubscriberSize(streamID_, subID_, 0, 0);
      }
    } catch (...) {
      // Out of memory in the manager: the viewer is stopped below anyway,
      // and the session drops it at its next write.
    }
    if (sub_) sub_->stop();
    conn_->close();
    ++deadlineGen_;
    error_code ec;
    deadline_.cancel();
    if (watch_.is_open()) {
      watch_.cancel(ec);
      watch_.release();
    }
    server_.untrack(shared_from_this());
  }

  // A request is being read or answered.
  bool busy() const { return phase_ == Phase::Request || phase_ == Phase::Answer; }

  // The attach stream written down; nothing when the connection is not a
  // live attach stream. Loop paused, sessions paused.
  std::optional<SavedViewer> saved() const {
    if (phase_ != Phase::Stream || !attached_ || !sub_ || conn_->closed()) return std::nullopt;
    return SavedViewer{.fd = conn_->fd(),
                       .conn = n_,
                       .session = streamID_,
                       .input = std::string(feed_.held()),
                       .output = sub_->unsentOutput()};
  }

  // Carries on an attach stream an earlier image wrote down (see
  // Server::start(SavedServer)).
  void adopt(const SavedViewer& v) {
    watch_.assign(conn_->fd());
    streamID_ = v.session;
    feed_.setLimit(server_.options_.maxFrame);
    feed_.append(v.input);
    sub_ = std::make_shared<LocalSubscriber>(subID_, streamID_, conn_, server_.logger_, *this);
    sub_->preload(v.output);
    phase_ = Phase::Stream;
    attached_ = true;
    if (auto added = server_.mgr_.addSubscriber(streamID_, sub_, false); !added) {
      server_.logger_.warn("add subscriber failed",
                           {{"session_id", streamID_}, {"error", added.error()}});
      attached_ = false;
      end();
      return;
    }
    flushOutput();
    if (phase_ == Phase::Done) return;
    takeFrames();
  }

  // WriterLoop: a flush() is posted to the loop.
  void wake() override {
    try {
      asio::post(executor_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onWake();
      });
    } catch (...) {
      // Out of memory: the loop flushes at the connection's next event.
      wakeMissed_.store(true);
    }
  }

  bool onWriterThread() const override { return executor_.running_in_this_thread(); }

 private:
  enum class Phase { Request, Answer, Stream, Done };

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

  void waitReadable() {
    if (readPending_) return;
    watch_.async_wait(asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
    readPending_ = true;
  }

  void waitWritable() {
    if (writePending_) return;
    watch_.async_wait(asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this()](const error_code& ec) { self->onWritable(ec); });
    writePending_ = true;
  }

  void armDeadline(std::chrono::milliseconds after) {
    const std::uint64_t gen = ++deadlineGen_;
    deadline_.expires_after(after);
    deadline_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (!ec && gen == self->deadlineGen_) self->onDeadline();
    });
    deadlineArmed_ = true;
  }

  void cancelDeadline() {
    ++deadlineGen_;
    deadlineArmed_ = false;
    deadline_.cancel();
  }

  void onDeadline() {
    if (phase_ == Phase::Done) return;
    guarded([&] {
      server_.logger_.debug(phase_ == Phase::Request ? "ipc request timeout" : "ipc write timeout",
                            {{"conn", n_}});
      end();
    });
  }

  void onReadable(const error_code& ec) {
    readPending_ = false;
    if (phase_ == Phase::Done || ec == asio::error::operation_aborted) return;
    guarded([&] {
      if (wakeMissed_.exchange(false) && phase_ == Phase::Stream) flushOutput();
      if (phase_ == Phase::Done) return;
      readInput();
    });
  }

  void onWritable(const error_code& ec) {
    writePending_ = false;
    if (phase_ == Phase::Done || ec == asio::error::operation_aborted) return;
    guarded([&] {
      if (phase_ == Phase::Answer) {
        sendAnswer();
      } else if (phase_ == Phase::Stream) {
        flushOutput();
      }
    });
  }

  void onWake() {
    if (phase_ != Phase::Stream || writePending_) return;
    guarded([&] { flushOutput(); });
  }

  // Takes what the peer sent (one read) and acts on the complete objects.
  void readInput() {
    char* buf = server_.readBuf_.get();
    ssize_t n;
    do {
      n = ::recv(conn_->fd(), buf, kReadSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitReadable();
      return;
    }
    if (n > 0) {
      feed_.append(std::string_view(buf, static_cast<std::size_t>(n)));
    } else {
      feed_.finish();  // the end of the stream, a reset, or a broken connection
    }
    if (phase_ == Phase::Request) {
      takeRequest();
    } else if (phase_ == Phase::Stream) {
      takeFrames();
    }
  }

  void takeRequest() {
    auto object = feed_.next();
    if (!object) {
      if (base::is(object.error(), kObjectTooLarge)) {
        server_.logger_.warn("ipc request too large",
                             {{"conn", n_}, {"limit", server_.options_.maxRequest}});
      }
      end();  // unreadable: closed without an answer
      return;
    }
    if (!*object) {
      waitReadable();
      return;
    }
    auto cmd = unmarshalCmd(**object);
    if (!cmd) {
      end();
      return;
    }
    cancelDeadline();
    phase_ = Phase::Answer;
    answer_ = marshalResp(server_.answer(*cmd, n_, streamID_));
    sizeRecorded_ = !streamID_.empty() && cmd->cols != 0 && cmd->rows != 0;
    answer_ += '\n';
    // Bytes behind the request belong to the attach stream.
    feed_.setLimit(server_.options_.maxFrame);
    sendAnswer();
  }

  // Writes what the connection takes of the response; once it is all out,
  // the connection ends or becomes a viewer.
  void sendAnswer() {
    std::string_view rest(answer_);
    rest.remove_prefix(answerSent_);
    auto taken = conn_->writeSome(rest);
    if (!taken) {
      end();
      return;
    }
    answerSent_ += *taken;
    if (answerSent_ < answer_.size()) {
      if (!deadlineArmed_) armDeadline(server_.options_.writeTimeout);
      waitWritable();
      return;
    }
    cancelDeadline();
    std::string().swap(answer_);
    if (streamID_.empty()) {
      end();
      return;
    }
    enterStream();
  }

  void enterStream() {
    sub_ = std::make_shared<LocalSubscriber>(subID_, streamID_, conn_, server_.logger_, *this);
    phase_ = Phase::Stream;
    // Counted as attached from here on, so that an exception half-way leaves
    // no viewer behind in the session (removing one never added is a no-op).
    attached_ = true;
    if (auto added = server_.mgr_.addSubscriber(streamID_, sub_, true); !added) {
      server_.logger_.warn("add subscriber failed",
                           {{"session_id", streamID_}, {"error", added.error()}});
      attached_ = false;
      end();
      return;
    }
    takeFrames();
  }

  // Acts on every complete frame of the attach stream received so far.
  void takeFrames() {
    for (;;) {
      auto object = feed_.next();
      if (!object) {
        if (base::is(object.error(), kObjectTooLarge)) {
          server_.logger_.warn(
              "ipc frame too large",
              {{"conn", n_}, {"sub", subID_}, {"limit", server_.options_.maxFrame}});
        }
        end();  // the viewer closed, or sent what cannot be read
        return;
      }
      if (!*object) break;
      if (!takeFrame(**object)) {
        end();
        return;
      }
    }
    feed_.releaseIfIdle();
    waitReadable();
  }

  // One frame from the viewer; false when it ends the stream. The session id
  // inside the payloads is not looked at: the stream belongs to the session
  // named in the response.
  bool takeFrame(std::string_view text) {
    // Keystrokes come as data frames in their compact form: read straight.
    if (const auto& frame = feed_.dataFrame()) {
      server_.mgr_.write(streamID_, frame->data);
      return true;
    }
    auto env = proto::parseEnvelope(text);
    if (!env) return false;  // unreadable: as if the viewer had closed
    if (env->type == proto::kTypeSessionData) {
      proto::SessionData data;
      if (env->parsePayload(data)) server_.mgr_.write(streamID_, data.data);
    } else if (env->type == proto::kTypeSessionResize) {
      proto::SessionResize size;
      if (env->parsePayload(size)) {
        server_.mgr_.setSubscriberSize(streamID_, subID_, size.cols, size.rows);
      }
    } else if (env->type == proto::kTypeSessionDetach) {
      return false;
    } else if (env->type == proto::kTypeSessionClose) {
      server_.mgr_.close(streamID_);
      return false;
    }
    return true;
  }

  // Writes the subscriber's queued output as far as the connection takes it.
  void flushOutput() {
    if (sub_->flush() == LocalSubscriber::Flush::Blocked) waitWritable();
  }

  // Constant after construction.
  Server& server_;
  const asio::io_context::executor_type executor_;
  const std::shared_ptr<Conn> conn_;
  const std::int64_t n_;
  const std::string subID_;

  // Loop thread only.
  asio::posix::stream_descriptor watch_;  // waits on conn_'s descriptor, which it does not own
  asio::steady_timer deadline_;           // the request's, then the response's
  std::uint64_t deadlineGen_ = 0;         // tells a stale expiry from the armed one
  bool deadlineArmed_ = false;
  bool readPending_ = false;
  bool writePending_ = false;
  Phase phase_ = Phase::Request;
  JsonFeed feed_;
  std::string answer_;  // the response, and how much of it has gone
  std::size_t answerSent_ = 0;
  std::string streamID_;  // the session a successful "new" or "attach" streams
  std::shared_ptr<LocalSubscriber> sub_;
  bool sizeRecorded_ = false;  // the request recorded a size for subID_ in that session
  bool attached_ = false;      // sub_ was added to the session

  std::atomic<bool> wakeMissed_{false};  // a wake() could not be posted
};

Server::Server(session::Manager& mgr, base::Logger& logger, StatusFn statusFn,
               ServerOptions options)
    : mgr_(mgr),
      logger_(logger),
      statusFn_(std::move(statusFn)),
      options_(options),
      uid_(::geteuid()) {}

Server::~Server() {
  close();
}

base::Result<> Server::start() {
  auto path = socketPath();
  if (!path) return base::fail(path.error());
  path_ = *path;
  if (auto r = ensureParentDir(path_); !r)
    return base::fail(base::wrap("create ipc dir", r.error()));

  const std::string running = "agent already running (socket " + path_ + " is responsive)";
  // The lock decides which agent runs, before anything on disk is touched.
  // The lock file is never removed: an agent that removed it on its way out
  // would let a third one lock a new file while a second still holds the
  // old one.
  auto lock = lockInstance(path_ + ".lock");
  if (!lock) return base::fail(lock.error());
  if (!*lock) return base::fail(running);
  lockFd_ = std::move(*lock);
  auto unlock = [this] { lockFd_.reset(); };

  // An agent of a build without the lock may still answer on the socket; it
  // keeps it.
  if (auto probe = dialUnix(path_); probe) {
    (*probe)->close();
    unlock();
    return base::fail(running);
  }
  // Whatever is left at the path is stale.
  std::remove(path_.c_str());

  auto listener = Listener::bind(path_);
  if (!listener) {
    unlock();
    return base::fail(base::wrap("listen " + path_, listener.error()));
  }
  // The file was created 0600; make sure of it before anyone can connect
  // (connections are refused until listen()), and again after.
  auto undo = [&](base::Error err) {
    listener->reset();
    ::unlink(path_.c_str());
    unlock();
    return base::fail(std::move(err));
  };
  if (auto r = chmodSocket(path_); !r) return undo(r.error());
  if (auto r = (*listener)->listen(); !r) return undo(base::wrap("listen " + path_, r.error()));
  if (auto r = chmodSocket(path_); !r) return undo(r.error());

  // The loop: its context, the watch on the listener, and its thread. Any of
  // them can fail for want of a descriptor, memory or a thread.
  try {
    readBuf_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    loop_ = std::make_unique<Loop>();
    loop_->listenWatch.assign((*listener)->fd());
    listener_ = std::move(*listener);
    waitAccept();
    loopThread_ = std::thread(&Server::runLoop, this);
  } catch (const std::exception& e) {
    loop_.reset();
    listener_.reset();
    listener->reset();
    ::unlink(path_.c_str());
    unlock();
    return base::fail(base::wrap("start ipc loop", base::Error(e.what())));
  }
  return {};
}

void Server::close() {
  std::call_once(closeOnce_, [this] {
    if (loopThread_.joinable()) {
      try {
        asio::post(loop_->ioc, [this] { shutdownLoop(); });
      } catch (...) {
        loop_->ioc.stop();  // out of memory: the steps are taken below instead
      }
      loopThread_.join();
      // The loop has ended; this thread is the only one left to touch it.
      if (!closing_) shutdownLoop();
    }
    // Pending handlers go with the context.
    loop_.reset();
    // Remove the socket file only when this server made it, and before the
    // lock goes, so that it cannot be the file of the next agent.
    if (listener_) {
      listener_.reset();
      ::unlink(path_.c_str());
    }
    lockFd_.reset();
  });
}

void Server::shutdownLoop() {
  closing_ = true;
  error_code ec;
  loop_->acceptRetry.cancel();
  if (loop_->listenWatch.is_open()) {
    loop_->listenWatch.cancel(ec);
    loop_->listenWatch.release();
  }
  // Each connection untracks itself as it ends.
  const auto open = conns_;
  for (const auto& c : open) c->end();
  conns_.clear();
  loop_->work.reset();
  // The cancelled waits complete first; whatever is left then is dropped.
  asio::post(loop_->ioc, [this] { loop_->ioc.stop(); });
}

void Server::runLoop() {
  for (;;) {
    try {
      loop_->ioc.run();
      return;
    } catch (const std::exception& e) {
      // A step that failed outside every connection's guard: the loop goes on.
      try {
        logger_.error("ipc loop error", {{"error", e.what()}});
      } catch (...) {
      }
    } catch (...) {
    }
    if (!closing_ && !pausing_ && !acceptArmed_) {
      try {
        retryAccept();
      } catch (...) {
      }
    }
  }
}

void Server::waitAccept() {
  loop_->listenWatch.async_wait(asio::posix::descriptor_base::wait_read,
                                [this](const error_code& ec) {
                                  acceptArmed_ = false;
                                  if (ec != asio::error::operation_aborted) acceptSome();
                                });
  acceptArmed_ = true;
}

void Server::retryAccept() {
  loop_->acceptRetry.expires_after(options_.acceptRetry);
  loop_->acceptRetry.async_wait([this](const error_code& ec) {
    acceptArmed_ = false;
    if (!ec) acceptSome();
  });
  acceptArmed_ = true;
}

void Server::acceptSome() {
  if (closing_ || pausing_) return;
  try {
    for (int i = 0; i < kAcceptBatch; ++i) {
      const int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
      // the connections wait in the backlog while the loop pauses, said once
      // until an accept succeeds again.
      if (!acceptFailing_) {
        acceptFailing_ = true;
        logger_.warn("ipc accept error", {{"error", base::Error::sys("accept", err)}});
      }
      retryAccept();
      return;
    }
    // A long queue: the other connections' work runs before the next batch.
    asio::post(loop_->ioc, [this] {
      acceptArmed_ = false;
      acceptSome();
    });
    acceptArmed_ = true;
  } catch (const std::exception& e) {
    logger_.warn("ipc accept error", {{"error", e.what()}});
    retryAccept();
  }
}

void Server::admit(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    const int err = errno;
    ::close(fd);
    logger_.warn("ipc peer unknown", {{"error", base::Error::sys("getsockopt", err)}});
    return;
  }
  if (peer.uid != uid_) {
    logger_.warn("ipc peer refused", {{"uid", static_cast<std::int64_t>(peer.uid)},
                                      {"pid", static_cast<std::int64_t>(peer.pid)}});
    ::close(fd);
    return;
  }
  std::shared_ptr<Conn> conn;
  try {
    conn = std::make_shared<Conn>(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  const std::int64_t n = ++connID_;
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(*this, conn, n);
    conns_.insert(c);
    c->start();
  } catch (const std::exception& e) {
    logger_.warn("ipc connection error", {{"conn", n}, {"error", e.what()}});
    if (c) c->end();
  }
}

void Server::untrack(const std::shared_ptr<Connection>& conn) {
  conns_.erase(conn);
}

base::Result<> Server::pause(std::chrono::milliseconds timeout) {
  if (!loopThread_.joinable()) return base::fail("ipc server not running");
  auto done = std::make_shared<std::promise<void>>();
  auto paused = done->get_future();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  try {
    asio::post(loop_->ioc, [this, deadline, done] {
      pausing_ = true;
      error_code ec;
      loop_->acceptRetry.cancel();
      loop_->listenWatch.cancel(ec);
      pauseWhenIdle(deadline, done);
    });
  } catch (const std::exception& e) {
    return base::fail(base::wrap("pause ipc loop", base::Error(e.what())));
  }
  // The loop answers within a step past the deadline.
  if (paused.wait_for(timeout + std::chrono::seconds(5)) != std::future_status::ready) {
    return base::fail("ipc loop did not pause");
  }
  loopThread_.join();
  return {};
}

void Server::pauseWhenIdle(std::chrono::steady_clock::time_point deadline,
                           std::shared_ptr<std::promise<void>> done) {
  std::vector<std::shared_ptr<Connection>> busy;
  for (const auto& c : conns_) {
    if (c->busy()) busy.push_back(c);
  }
  if (!busy.empty() && std::chrono::steady_clock::now() < deadline) {
    loop_->pauseCheck.expires_after(std::chrono::milliseconds(5));
    loop_->pauseCheck.async_wait([this, deadline, done](const error_code& ec) {
      if (!ec) pauseWhenIdle(deadline, done);
    });
    return;
  }
  for (const auto& c : busy) c->end();
  loop_->ioc.stop();
  done->set_value();
}

SavedServer Server::save() const {
  SavedServer out;
  out.listener = listener_ ? listener_->fd() : -1;
  out.lock = lockFd_.get();
  out.lastConn = connID_;
  for (const auto& c : conns_) {
    if (auto v = c->saved()) out.viewers.push_back(std::move(*v));
  }
  std::sort(out.viewers.begin(), out.viewers.end(),
            [](const SavedViewer& a, const SavedViewer& b) { return a.conn < b.conn; });
  return out;
}

base::Result<> Server::resume() {
  if (loopThread_.joinable() || !loop_) return base::fail("ipc server not paused");
  try {
    loop_->ioc.restart();
    // Behind the completions of the waits the pause cancelled, which are
    // still queued and clear acceptArmed_ when they run.
    asio::post(loop_->ioc, [this] {
      pausing_ = false;
      if (!acceptArmed_ && !closing_) waitAccept();
    });
    loopThread_ = std::thread(&Server::runLoop, this);
  } catch (const std::exception& e) {
    return base::fail(base::wrap("resume ipc loop", base::Error(e.what())));
  }
  return {};
}

base::Result<> Server::start(SavedServer saved) {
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
  auto path = socketPath();
  if (!path) return base::fail(path.error());
  path_ = *path;
  auto listener = Listener::adopt(listenFd.get());
  if (!listener) return base::fail(base::wrap("take over " + path_, listener.error()));
  (void)listenFd.release();  // the listener's now
  // The lock travels with its open file: locking again through the same
  // descriptor succeeds at once, and proves the descriptor holds the lock.
  if (!lockFd || ::flock(lockFd.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::fcntl(lockFd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return base::fail(base::wrap("take over " + path_ + ".lock",
                                 base::Error::sys("flock", lockFd ? errno : EBADF)));
  }
  try {
    readBuf_ = std::make_unique_for_overwrite<char[]>(kReadSize);
    loop_ = std::make_unique<Loop>();
    loop_->listenWatch.assign((*listener)->fd());
    listener_ = std::move(*listener);
    lockFd_ = std::move(lockFd);
    connID_ = std::max<std::int64_t>(saved.lastConn, 0);
    for (auto& [v, fd] : viewers) adoptViewer(v, std::move(fd));
    waitAccept();
    loopThread_ = std::thread(&Server::runLoop, this);
  } catch (const std::exception& e) {
    loop_.reset();
    listener_.reset();
    lockFd_.reset();
    return base::fail(base::wrap("start ipc loop", base::Error(e.what())));
  }
  return {};
}

void Server::adoptViewer(const SavedViewer& v, base::UniqueFd fd) {
  // Only a connected Unix stream socket of the agent's own user is taken.
  ucred peer{};
  socklen_t len = sizeof peer;
  int type = 0;
  socklen_t typeLen = sizeof type;
  if (!fd || ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
      ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &typeLen) != 0 || type != SOCK_STREAM ||
      peer.uid != uid_ || ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    logger_.warn("ipc viewer not taken over", {{"conn", v.conn}, {"session_id", v.session}});
    return;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  auto conn = std::make_shared<Conn>(fd.release());
  connID_ = std::max(connID_, v.conn);
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(*this, conn, v.conn);
    conns_.insert(c);
    c->adopt(v);
  } catch (const std::exception& e) {
    logger_.warn("ipc connection error", {{"conn", v.conn}, {"error", e.what()}});
    if (c) c->end();
  }
}

base::Result<std::string> Server::resolveID(const std::string& query) const {
  std::vector<std::string> ids;
  for (const auto& s : mgr_.listSessions()) ids.push_back(s.id);
  return resolveSessionID(ids, query);
}

Resp Server::answer(const Cmd& cmd, std::int64_t n, std::string& streamID) {
  if (cmd.op == kOpList) {
    return Resp{.ok = true, .sessions = toWireSessions(mgr_.listSessions())};
  }
  if (cmd.op == kOpNew) {
    auto id = newSessionID();
    if (!id) return failure(id.error().text());
    auto started = mgr_.startSession(*id, cmd.shell, cmd.cols, cmd.rows, cmd.cwd);
    if (!started) return failure(started.error().text());
    if (cmd.cols != 0 && cmd.rows != 0) {
      mgr_.setSubscriberSize(*id, subscriberID(n), cmd.cols, cmd.rows);
    }
    streamID = *id;
    return Resp{.ok = true, .id = *id};
  }
  if (cmd.op == kOpKill || cmd.op == kOpAttach) {
    if (cmd.id.empty()) return failure("id required");
    auto full = resolveID(cmd.id);
    if (!full) return failure(full.error().text());
    if (cmd.op == kOpKill) {
      mgr_.close(*full);
      return Resp{.ok = true, .id = *full};
    }
    if (cmd.cols != 0 && cmd.rows != 0) {
      mgr_.setSubscriberSize(*full, subscriberID(n), cmd.cols, cmd.rows);
    }
    streamID = *full;
    return Resp{.ok = true, .id = *full};
  }
  if (cmd.op == kOpStatus) {
    if (!statusFn_) return failure("status unavailable");
    return Resp{.ok = true, .status = statusFn_()};
  }
  return failure("unknown op: " + cmd.op);
}

}  // namespace quillvex::localipc
