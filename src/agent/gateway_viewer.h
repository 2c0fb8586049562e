// The gateway's one viewer of a session (id "gateway"): it stands for every
// remote viewer of the session on one link, and is that link's source of the
// session's "session.data" frames.
//
// It keeps a cursor into the session's scrollback; whenever the link may
// write, it asks for the next frame after the cursor (up to kFrameMax bytes
// of output: one frame per read of the terminal while the link keeps up,
// merged when it is behind). Output the link cannot take in time stays in the
// scrollback, not in a queue; a link that falls behind the scrollback's
// oldest byte jumps to it (counted).
//
// Until release() (after "session.ready" or "session.resumed" has been
// queued on the link), it offers the link nothing, so the gateway never sees
// a session's live output before it has been told the session is there.
//
// A resumed session's scrollback goes out before the viewer is made, as one
// replay frame with the terminal's queries left out (Agent's handler); the
// viewer is handed the rest of that replay, the end of a query the
// scrollback's end cut, and leaves it out too.
//
// When the session ends, the rest of its output after the cursor goes out
// first, then "session.closed" (finish()).
//
// Loop only; no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/link.h"
#include "session/session.h"
#include "session/viewer.h"

namespace quillvex::agent {

class GatewayViewer final : public session::Viewer,
                            public Link::Source,
                            public std::enable_shared_from_this<GatewayViewer> {
 public:
  // The most output one frame carries.
  static constexpr std::size_t kFrameMax = 64 * 1024;

  // For `session` on `link`; the cursor starts at `from` (an output offset).
  // With `replay`, the rest of a replay: what it says is filtered still is
  // (the rest of a query the replay's end cut, Session::takeReplay).
  GatewayViewer(std::shared_ptr<session::Session> session, std::weak_ptr<Link> link,
                std::uint64_t from, std::optional<session::Replay> replay = std::nullopt);

  const std::string& id() const override { return id_; }
  std::uint64_t position() const override { return cursor_.pos; }
  void outputReady() override;
  void resized(std::uint16_t, std::uint16_t) override {}
  void closed(std::string_view reason, int exitCode) override;

  // The link asks for the next frame: output after the cursor, then the
  // closing message once finished; null when nothing waits.
  std::shared_ptr<const std::string> next() override;

  // Lets output through to the link.
  void release();
  // After the output still after the cursor, `last` goes out (the session's
  // "session.closed"), and the viewer is done.
  void finish(std::string last);
  // Whether the viewer is detached from its session (replaced, detached or
  // the session ended).
  bool detached() const { return detached_; }
  const session::Cursor& cursor() const { return cursor_; }

 private:
  void wake();

  const std::string id_;
  const std::shared_ptr<session::Session> session_;
  const std::weak_ptr<Link> link_;
  session::Cursor cursor_;
  std::optional<session::Replay> replay_;  // while the cursor is in the replay
  bool released_ = false;
  bool detached_ = false;
  std::optional<std::string> last_;  // the closing message, once finished
};

}  // namespace quillvex::agent
