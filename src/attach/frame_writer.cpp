#include "attach/frame_writer.h"

#include "proto/envelope.h"

namespace quillvex::attach {

namespace {

// The envelope's text; empty when it cannot be encoded (nothing is sent then).
// A payload that cannot be encoded is a programming error and aborts.
template <typename T>
std::string frameOf(std::string_view type, const T& payload) {
  auto bytes = proto::makeEnvelope(type, payload).bytes();
  return bytes ? std::move(*bytes) : std::string();
}

}  // namespace

FrameWriter::FrameWriter(localipc::Conn& conn, std::string sessionID)
    : conn_(conn), sid_(std::move(sessionID)) {}

void FrameWriter::sendData(std::span<const std::uint8_t> bytes) {
  std::string frame;
  proto::appendSessionDataFrame(frame, sid_, bytes);
  std::lock_guard lock(writerMu_);
  (void)conn_.writeAll(frame);
}

void FrameWriter::sendData(std::string_view bytes) {
  sendData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void FrameWriter::sendResize(std::uint16_t cols, std::uint16_t rows) {
  std::string frame = frameOf(proto::kTypeSessionResize,
                              proto::SessionResize{.sessionID = sid_, .cols = cols, .rows = rows});
  if (!frame.empty()) (void)conn_.writeAll(frame);
}

void FrameWriter::sendDetach() {
  std::string frame = frameOf(proto::kTypeSessionDetach, proto::SessionClose{.sessionID = sid_});
  if (frame.empty()) return;
  std::lock_guard lock(writerMu_);
  (void)conn_.writeAll(frame);
}

}  // namespace quillvex::attach
