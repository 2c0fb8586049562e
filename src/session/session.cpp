#include "session/session.h"

#include <unistd.h>

#include <algorithm>

namespace quillvex::session {

std::string_view shortID(std::string_view id) {
  return id.substr(0, std::min<std::size_t>(8, id.size()));
}

Session::Session(Private, std::string id, std::string shell, base::Time createdAt,
                 std::uint64_t seq, int ptmx, pid_t pid, int wakeFd, std::size_t scrollbackSize,
                 std::uint16_t cols, std::uint16_t rows)
    : id_(std::move(id)),
      shell_(std::move(shell)),
      createdAt_(createdAt),
      seq_(seq),
      pid_(pid),
      wakeFd_(wakeFd),
      scrollback_(scrollbackSize),
      ptmx_(ptmx),
      cols_(cols),
      rows_(rows) {}

Session::~Session() {
  // The eventfd lives as long as the session so that a late Write never
  // signals a descriptor number that has been reused.
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (ptmx_ >= 0) ::close(ptmx_);
}

SessionInfo Session::Info() const {
  std::lock_guard lk(mu_);
  return infoLocked();
}

SessionInfo Session::infoLocked() const {
  return SessionInfo{id_, shell_, cols_, rows_, createdAt_, static_cast<int>(subscribers_.size())};
}

bool Session::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(doneMu_);
  return doneCv_.wait_for(lk, timeout, [&] { return done_; });
}

}  // namespace quillvex::session
