#include "agent/local_viewer.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <limits>

#include "agent/control_requests.h"
#include "agent/socket_feed.h"
#include "base/base64.h"
#include "base/io.h"
#include "proto/envelope.h"

namespace quillvex::agent {

namespace asio = boost::asio;
using boost::system::error_code;

LocalViewer::LocalViewer(Socket socket, Setup setup, ReadBuffer readBuf, base::Logger& logger,
                         EndedFn ended)
    : conn_(setup.conn),
      id_(localViewerID(setup.conn)),
      sessionID_(setup.session->id()),
      writeTimeout_(setup.writeTimeout),
      maxFrame_(setup.maxFrame),
      logger_(logger),
      readBuf_(std::move(readBuf)),
      socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      deadline_(socket_.get_executor()),
      session_(std::move(setup.session)),
      feed_(std::move(setup.feed)),
      endedFn_(std::move(ended)) {
  cursor_.pos = setup.cursor;
  if (setup.replayEnd && *setup.replayEnd > setup.cursor) {
    replay_.emplace(session::Replay{.end = *setup.replayEnd});
  }
  if (!feed_) feed_ = std::make_unique<localipc::JsonFeed>();
  feed_->setLimit(maxFrame_);
  if (!setup.partial.empty()) {
    sending_ = std::make_shared<const std::string>(std::move(setup.partial));
  }
}

LocalViewer::~LocalViewer() = default;

template <typename F>
void LocalViewer::guarded(F&& step) noexcept {
  try {
    step();
    return;
  } catch (const std::exception& e) {
    try {
      logger_.warn("ipc connection error", {{"conn", conn_}, {"error", e.what()}});
    } catch (...) {
    }
  } catch (...) {
  }
  end();
}

void LocalViewer::start() {
  guarded([&] {
    // Counted as attached from here on, so that a failure half-way leaves no
    // viewer behind in the session (removing one never added does nothing).
    attached_ = true;
    if (auto added = session_->addViewer(shared_from_this()); !added) {
      attached_ = false;
      logger_.warn("add subscriber failed", {{"session_id", sessionID_}, {"error", added.error()}});
      end();
      return;
    }
    lastProgress_ = Clock::now();
    pump();
    if (ended_) return;
    takeFrames();
  });
}

void LocalViewer::end() {
  if (ended_) return;
  const auto self = shared_from_this();
  ended_ = true;
  if (attached_) {
    attached_ = false;
    try {
      session_->removeViewer(id_);
    } catch (...) {
      // Out of memory in the session: it meets the closed connection itself.
    }
  }
  error_code ec;
  socket_.shutdown(Socket::shutdown_both, ec);
  socket_.close(ec);
  deadline_.cancel();
  control_.clear();
  sending_.reset();
  if (auto fn = std::move(endedFn_)) fn(*this);
}

void LocalViewer::finish() {
  if (ended_) return;
  if (closing_ && !paused_ && !writePending_) guarded([&] { pump(); });
  end();
}

void LocalViewer::endLater() {
  if (ended_ || endPosted_) return;
  endPosted_ = true;
  try {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
  } catch (...) {
    end();
  }
}

void LocalViewer::outputReady() {
  if (writePending_ || paused_ || ended_) return;
  guarded([&] { pump(); });
}

void LocalViewer::resized(std::uint16_t cols, std::uint16_t rows) {
  if (ended_ || closing_) return;
  guarded([&] {
    proto::SessionSnapshot snap;
    snap.id = sessionID_;
    snap.cols = cols;
    snap.rows = rows;
    auto bytes =
        proto::makeEnvelope(proto::kTypeSessionUpdated, proto::SessionUpdated{.snapshot = snap})
            .bytes();
    if (!bytes) return;
    Control c{.at = session_->scrollback().end(),
              .frame = std::make_shared<const std::string>(std::move(*bytes))};
    // A viewer that takes nothing keeps only the newest size of the last ones.
    if (control_.size() >= kMaxControlFrames) {
      control_.back() = std::move(c);
    } else {
      control_.push_back(std::move(c));
    }
    if (!writePending_ && !paused_) pump();
  });
}

void LocalViewer::closed(std::string_view reason, int exitCode) {
  if (ended_ || closing_) return;
  // The session has let the viewer go: nothing to remove any more.
  attached_ = false;
  if (reason != session::kReasonClosed) {
    endLater();
    return;
  }
  guarded([&] {
    auto bytes =
        proto::makeEnvelope(proto::kTypeSessionClosed,
                            proto::SessionClosed{.sessionID = sessionID_, .exitCode = exitCode})
            .bytes();
    if (!bytes) {
      endLater();
      return;
    }
    closing_ = true;
    control_.push_back(Control{.at = session_->scrollback().end(),
                               .frame = std::make_shared<const std::string>(std::move(*bytes)),
                               .closed = true});
    // Written on the loop's next turn, outside the session's own step.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->ended_ && !self->writePending_ && !self->paused_) {
        self->guarded([&] { self->pump(); });
      }
    });
  });
}

bool LocalViewer::nextFrame() {
  const auto takeControl = [&] {
    sending_ = std::move(control_.front().frame);
    sendingLast_ = control_.front().closed;
    control_.pop_front();
    return true;
  };
  if (!control_.empty() && cursor_.pos >= control_.front().at) return takeControl();
  // Output goes no further than where the next frame of the viewer's own is due.
  const std::uint64_t until =
      control_.empty() ? std::numeric_limits<std::uint64_t>::max() : control_.front().at;
  sending_ = session_->take(cursor_, kMaxOutputFrame, replay_, id_, until);
  if (sending_) return true;
  // Nothing lies between the cursor and the next frame of the viewer's own.
  if (!control_.empty()) return takeControl();
  return false;
}

void LocalViewer::pump() {
  if (ended_ || paused_ || writePending_) return;
  for (;;) {
    if (!sending_) {
      if (!nextFrame()) {
        deadline_.cancel();
        return;
      }
      sent_ = 0;
      lastProgress_ = Clock::now();
    }
    std::string_view rest(*sending_);
    rest.remove_prefix(sent_);
    auto taken = base::sendSome(socket_.native_handle(), rest);
    if (!taken) {
      endLater();  // the viewer has gone
      return;
    }
    if (*taken > 0) lastProgress_ = Clock::now();
    sent_ += *taken;
    if (sent_ < sending_->size()) {
      waitWritable();
      return;
    }
    sending_.reset();
    sent_ = 0;
    if (sendingLast_) {
      // "session.closed" has gone: the stream is over.
      endLater();
      return;
    }
  }
}

void LocalViewer::waitWritable() {
  socket_.async_wait(Socket::wait_write,
                     [self = shared_from_this()](const error_code& ec) { self->onWritable(ec); });
  writePending_ = true;
  armWriteDeadline();
}

void LocalViewer::onWritable(const error_code& ec) {
  writePending_ = false;
  if (ended_ || paused_) return;
  (void)ec;  // cancelled or not: the connection says itself what it takes
  guarded([&] { pump(); });
}

void LocalViewer::armWriteDeadline() {
  if (deadlineArmed_) return;
  deadline_.expires_at(lastProgress_ + writeTimeout_);
  deadline_.async_wait(
      [self = shared_from_this()](const error_code& ec) { self->onWriteDeadline(ec); });
  deadlineArmed_ = true;
}

void LocalViewer::onWriteDeadline(const error_code& ec) {
  deadlineArmed_ = false;
  if (ended_ || paused_ || !writePending_) return;
  guarded([&] {
    if (ec != asio::error::operation_aborted && Clock::now() - lastProgress_ >= writeTimeout_) {
      logger_.debug("ipc write timeout", {{"conn", conn_}, {"viewer", id_}});
      end();
      return;
    }
    armWriteDeadline();  // bytes went meanwhile: the deadline runs from the last of them
  });
}

void LocalViewer::waitReadable() {
  if (readPending_ || ended_ || paused_) return;
  socket_.async_wait(Socket::wait_read,
                     [self = shared_from_this()](const error_code& ec) { self->onReadable(ec); });
  readPending_ = true;
}

void LocalViewer::onReadable(const error_code& ec) {
  readPending_ = false;
  if (ended_ || paused_) return;
  guarded([&] {
    if (ec == asio::error::operation_aborted) {
      waitReadable();
      return;
    }
    if (!readIntoFeed(socket_.native_handle(), readBuf_.get(), kReadSize, *feed_)) {
      waitReadable();
      return;
    }
    takeFrames();
  });
}

void LocalViewer::takeFrames() {
  for (;;) {
    auto object = feed_->next();
    if (!object) {
      if (base::is(object.error(), localipc::kObjectTooLarge)) {
        logger_.warn(
            "ipc frame too large",
            {{"conn", conn_}, {"sub", id_}, {"limit", static_cast<std::int64_t>(maxFrame_)}});
      }
      end();  // the viewer closed, or sent what cannot be read
      return;
    }
    if (!*object) break;
    if (!takeFrame(**object)) {
      end();
      return;
    }
    if (ended_) return;
  }
  feed_->releaseIfIdle();
  waitReadable();
}

bool LocalViewer::takeFrame(std::string_view text) {
  // Once the session has ended only a detach or the end of input matters.
  const bool live = !closing_;
  // Keystrokes come as data frames in their compact form: read straight.
  if (const auto& frame = feed_->dataFrame()) {
    if (live) {
      if (auto bytes = base::base64Decode(frame->data)) {
        session_->write({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
      }
    }
    return true;
  }
  auto env = proto::parseEnvelope(text);
  if (!env) return false;  // unreadable: as if the viewer had closed
  if (env->type == proto::kTypeSessionData) {
    proto::SessionData data;
    if (live && env->parsePayload(data)) {
      if (auto bytes = base::base64Decode(data.data)) {
        session_->write({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
      }
    }
  } else if (env->type == proto::kTypeSessionResize) {
    proto::SessionResize size;
    if (live && env->parsePayload(size)) session_->setViewerSize(id_, size.cols, size.rows);
  } else if (env->type == proto::kTypeSessionDetach) {
    return false;
  } else if (env->type == proto::kTypeSessionClose) {
    if (live) session_->kill();
    return false;
  }
  return true;
}

void LocalViewer::pause() {
  paused_ = true;
  error_code ec;
  socket_.cancel(ec);
  deadline_.cancel();
}

void LocalViewer::resume() {
  if (!paused_) return;
  paused_ = false;
  if (ended_) return;
  guarded([&] {
    // A wait whose cancellation has not been delivered yet arms itself again
    // when it is.
    if (!readPending_) waitReadable();
    if (!writePending_) {
      lastProgress_ = Clock::now();
      pump();
    }
  });
}

SavedViewer LocalViewer::save() const {
  SavedViewer v{.fd = fd_,
                .conn = conn_,
                .session = sessionID_,
                .cursor = replay_ ? replay_->resumeAt(cursor_.pos) : cursor_.pos,
                .input = std::string(feed_->held())};
  if (sending_) v.output = sending_->substr(sent_);
  if (replay_) v.replayEnd = replay_->end;
  return v;
}

}  // namespace quillvex::agent
