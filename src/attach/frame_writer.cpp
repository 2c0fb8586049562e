#include "attach/frame_writer.h"

#include "proto/envelope.h"

namespace quillvex::attach {

FrameWriter::FrameWriter(localipc::Conn& conn, std::string sessionID)
    : conn_(conn), sid_(std::move(sessionID)) {}

base::Result<> FrameWriter::send(const std::string& frame) {
  return conn_.writeAllFor(frame, kWriteLimit);
}

base::Result<> FrameWriter::sendData(std::span<const std::uint8_t> bytes) {
  frame_.clear();
  proto::appendSessionDataFrame(frame_, sid_, bytes);
  return send(frame_);
}

base::Result<> FrameWriter::sendData(std::string_view bytes) {
  return sendData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

base::Result<> FrameWriter::sendResize(std::uint16_t cols, std::uint16_t rows) {
  auto frame =
      proto::makeEnvelope(proto::kTypeSessionResize,
                          proto::SessionResize{.sessionID = sid_, .cols = cols, .rows = rows})
          .bytes();
  if (!frame) return base::fail(frame.error());
  return send(*frame);
}

base::Result<> FrameWriter::sendDetach() {
  auto frame =
      proto::makeEnvelope(proto::kTypeSessionDetach, proto::SessionClose{.sessionID = sid_})
          .bytes();
  if (!frame) return base::fail(frame.error());
  return send(*frame);
}

}  // namespace quillvex::attach
