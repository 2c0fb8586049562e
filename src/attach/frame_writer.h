// The frames an attach client writes on its local connection: keystrokes,
// its terminal size, and the request to detach.
//
// Each frame is one envelope in compact JSON ("session.data",
// "session.resize", "session.detach"), written whole with one call and
// nothing after it, carrying the full session id that the agent returned for
// the attach. The agent reads its side all the time, so a write waits only
// while the socket's buffer is full; an agent that takes nothing for
// kWriteLimit fails the write with "write timeout".
//
// Thread safety: none of its own; the attach loop is its one user.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localipc/socket.h"

namespace quillvex::attach {

class FrameWriter {
 public:
  // How long one frame may wait for the agent to take it.
  static constexpr std::chrono::seconds kWriteLimit{2};

  // Writes on `conn`, which must outlive the writer, for session `sessionID`.
  FrameWriter(localipc::Conn& conn, std::string sessionID);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  const std::string& sessionID() const { return sid_; }

  // Sends `bytes` as keystrokes (Base64 in a "session.data" frame).
  base::Result<> sendData(std::span<const std::uint8_t> bytes);
  base::Result<> sendData(std::string_view bytes);

  // Sends the terminal size ("session.resize"; both numbers always written,
  // zeros included).
  base::Result<> sendResize(std::uint16_t cols, std::uint16_t rows);

  // Sends "session.detach" (its payload holds only "session_id").
  base::Result<> sendDetach();

 private:
  base::Result<> send(const std::string& frame);

  localipc::Conn& conn_;
  const std::string sid_;
  std::string frame_;  // reused for each frame
};

}  // namespace quillvex::attach
