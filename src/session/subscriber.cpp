#include "session/subscriber.h"

#include "proto/envelope.h"

namespace quillvex::session {

const Frame& Output::dataFrame() const {
  if (!frame_)
    frame_ = std::make_shared<const std::string>(proto::sessionDataFrame(sessionID_, bytes_));
  return frame_;
}

}  // namespace quillvex::session
