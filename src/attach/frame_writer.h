// The frames an attach client writes on its local connection: keystrokes,
// its terminal size, and the request to detach.
//
// Each frame is one envelope in compact JSON ("session.data",
// "session.resize", "session.detach"), written with one write and nothing
// after it, carrying the full session id that the agent returned for the
// attach. One FrameWriter exists per attach; its lock (writerMu) is held by
// every writer of the connection on the client side for exactly one frame, so
// frames of different threads never interleave.
//
// Lock order: a caller may take writerMu while holding its own lock (the
// status bar does, for its resize reports); nothing is taken while writerMu
// is held. Write failures are ignored here: the attach loop's reader notices
// a dead connection.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "localipc/socket.h"

namespace quillvex::attach {

class FrameWriter {
 public:
  // Writes on `conn`, which must outlive the writer, for session `sessionID`.
  FrameWriter(localipc::Conn& conn, std::string sessionID);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // The connection write lock.
  std::mutex& writerMu() { return writerMu_; }

  const std::string& sessionID() const { return sid_; }

  // Sends `bytes` as keystrokes (Base64 in a "session.data" frame). Takes
  // writerMu for the write.
  void sendData(std::span<const std::uint8_t> bytes);
  void sendData(std::string_view bytes);

  // Sends the terminal size ("session.resize"; both numbers always written,
  // zeros included). REQUIRES: the caller holds writerMu().
  void sendResize(std::uint16_t cols, std::uint16_t rows);

  // Sends "session.detach" (its payload holds only "session_id"). Takes
  // writerMu for the write.
  void sendDetach();

 private:
  localipc::Conn& conn_;
  const std::string sid_;
  std::mutex writerMu_;
};

}  // namespace quillvex::attach
