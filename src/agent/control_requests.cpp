#include "agent/control_requests.h"

#include <sys/random.h>

#include <cerrno>

#include "base/quote.h"

namespace quillvex::agent {

namespace {

localipc::Resp failure(std::string text) {
  return localipc::Resp{.ok = false, .error = std::move(text)};
}

}  // namespace

base::Result<std::string> newSessionID() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof(b)) {
    ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::sys("read random bytes", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0xF];
  }
  return id;
}

std::vector<localipc::SessionEntry> toWireSessions(
    const std::vector<session::SessionInfo>& sessions) {
  std::vector<localipc::SessionEntry> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    out.push_back(localipc::SessionEntry{.id = s.id,
                                         .shell = s.shell,
                                         .cols = s.cols,
                                         .rows = s.rows,
                                         .createdAt = s.createdAt,
                                         .subscribers = s.subscribers});
  }
  return out;
}

std::string localViewerID(std::int64_t conn) {
  return "local:" + std::to_string(conn);
}

base::Result<std::string> resolveID(const session::Manager& mgr, const std::string& query) {
  return localipc::resolveSessionID(mgr.ids(), query);
}

Answer answerRequest(session::Manager& mgr, const localipc::StatusFn& status,
                     const localipc::Cmd& cmd, std::int64_t conn) {
  using localipc::Resp;
  const bool sized = cmd.cols != 0 && cmd.rows != 0;
  if (cmd.op == localipc::kOpList) {
    return {.resp = Resp{.ok = true, .sessions = toWireSessions(mgr.listSessions())}};
  }
  if (cmd.op == localipc::kOpNew) {
    auto id = newSessionID();
    if (!id) return {.resp = failure(id.error().text())};
    auto started = mgr.startSession(*id, cmd.shell, cmd.cols, cmd.rows, cmd.cwd);
    if (!started) return {.resp = failure(started.error().text())};
    if (sized) (*started)->setViewerSize(localViewerID(conn), cmd.cols, cmd.rows);
    return {.resp = Resp{.ok = true, .id = *id},
            .stream = *started,
            .replay = false,
            .sizeRecorded = sized};
  }
  if (cmd.op == localipc::kOpKill || cmd.op == localipc::kOpAttach) {
    if (cmd.id.empty()) return {.resp = failure("id required")};
    auto full = resolveID(mgr, cmd.id);
    if (!full) return {.resp = failure(full.error().text())};
    if (cmd.op == localipc::kOpKill) {
      mgr.close(*full);
      return {.resp = Resp{.ok = true, .id = *full}};
    }
    auto session = mgr.getSession(*full);
    if (!session) return {.resp = failure("no session matching " + base::quote(cmd.id))};
    if (sized) session->setViewerSize(localViewerID(conn), cmd.cols, cmd.rows);
    return {.resp = Resp{.ok = true, .id = *full},
            .stream = std::move(session),
            .replay = true,
            .sizeRecorded = sized};
  }
  if (cmd.op == localipc::kOpStatus) {
    if (!status) return {.resp = failure("status unavailable")};
    return {.resp = Resp{.ok = true, .status = status()}};
  }
  return {.resp = failure("unknown op: " + cmd.op)};
}

}  // namespace quillvex::agent
