#include "localipc/frame_writer.h"

#include "base/base64.h"
#include "localipc/protocol.h"

namespace quillvex::localipc {

namespace {

// {"type":"<type>","data":{"session_id":"<sid>" ... the caller closes it.
std::string frameStart(std::string_view type, const std::string& sid, std::size_t extra) {
  std::string out;
  out.reserve(48 + type.size() + sid.size() + extra);
  out += "{\"type\":\"";
  out += type;
  out += "\",\"data\":{\"session_id\":";
  appendJsonString(out, sid);
  return out;
}

}  // namespace

FrameWriter::FrameWriter(Conn& conn, std::string sessionID)
    : conn_(conn), sid_(std::move(sessionID)) {}

void FrameWriter::sendData(std::span<const std::uint8_t> bytes) {
  std::string frame = frameStart("session.data", sid_, base::base64EncodedLen(bytes.size()));
  frame += ",\"data\":\"";
  std::size_t at = frame.size();
  frame.resize(at + base::base64EncodedLen(bytes.size()));
  base::base64EncodeTo(bytes, frame.data() + at);
  frame += "\"}}";
  std::lock_guard lock(writerMu_);
  (void)conn_.writeAll(frame);
}

void FrameWriter::sendData(std::string_view bytes) {
  sendData(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void FrameWriter::sendResize(std::uint16_t cols, std::uint16_t rows) {
  std::string frame = frameStart("session.resize", sid_, 32);
  frame += ",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}}";
  (void)conn_.writeAll(frame);
}

void FrameWriter::sendDetach() {
  std::string frame = frameStart("session.detach", sid_, 2);
  frame += "}}";
  std::lock_guard lock(writerMu_);
  (void)conn_.writeAll(frame);
}

}  // namespace quillvex::localipc
