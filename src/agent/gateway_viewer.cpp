#include "agent/gateway_viewer.h"

#include <utility>

#include "agent/agent.h"

namespace quillvex::agent {

GatewayViewer::GatewayViewer(std::shared_ptr<session::Session> session, std::weak_ptr<Link> link,
                             std::uint64_t from, std::optional<session::Replay> replay)
    : id_(kGatewaySubscriberID),
      session_(std::move(session)),
      link_(std::move(link)),
      replay_(std::move(replay)) {
  cursor_.pos = from;
  if (replay_ && replay_->over(from)) replay_.reset();
}

void GatewayViewer::wake() {
  if (!released_) return;
  if (auto link = link_.lock()) link->wake(shared_from_this());
}

void GatewayViewer::outputReady() {
  if (!detached_) wake();
}

void GatewayViewer::closed(std::string_view reason, int) {
  detached_ = true;
  // A replaced or detached viewer sends nothing more; a closed session's
  // last output still goes out, before its "session.closed" (finish()).
  if (reason != session::kReasonClosed) last_.reset();
}

void GatewayViewer::release() {
  released_ = true;
  wake();
}

void GatewayViewer::finish(std::string last) {
  last_ = std::move(last);
  released_ = true;
  wake();
}

std::shared_ptr<const std::string> GatewayViewer::next() {
  if (!released_) return nullptr;
  if (!detached_ || last_) {
    if (auto frame = session_->take(cursor_, kFrameMax, replay_, id_)) return frame;
  }
  if (last_) {
    auto frame = std::make_shared<const std::string>(std::move(*last_));
    last_.reset();
    return frame;
  }
  return nullptr;
}

}  // namespace quillvex::agent
