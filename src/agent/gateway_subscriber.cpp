#include "agent/gateway_subscriber.h"

#include "proto/envelope.h"

namespace quillvex::agent {

// The frame is built in this thread's reusable buffer (in practice one per
// session thread), so a chunk costs no allocation once the buffer has grown.
base::Result<> GatewaySubscriber::Write(std::span<const std::uint8_t> bytes) {
  thread_local std::string frame;
  frame.clear();
  proto::appendSessionDataFrame(frame, sessionID_, bytes);
  return agent_.sendText(frame);
}

}  // namespace quillvex::agent
