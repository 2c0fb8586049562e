#include "session/saved_session.h"

#include <limits>

namespace quillvex::session {

namespace {

// One entry of a session's size table.
struct SavedSize {
  std::string sub;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

void writeJSON(proto::JsonWriter& w, const SavedSize& s) {
  w.beginObject();
  w.field("sub", s.sub);
  w.fieldInt("cols", s.cols);
  w.fieldInt("rows", s.rows);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, SavedSize& s) {
  r.string("sub", s.sub);
  r.uint16("cols", s.cols);
  r.uint16("rows", s.rows);
}

void readBytes(proto::ObjectReader& r, std::string_view key, std::vector<std::uint8_t>& out) {
  std::string bytes;
  r.base64(key, bytes);
  out.assign(bytes.begin(), bytes.end());
}

}  // namespace

void writeJSON(proto::JsonWriter& w, const ScrollbackSlot& s) {
  w.beginObject();
  w.key("index");
  w.uint64(s.index);
  w.key("begin");
  w.uint64(s.begin);
  w.key("end");
  w.uint64(s.end);
  w.endObject();
}

void readJSON(proto::ObjectReader& r, ScrollbackSlot& s) {
  std::int64_t index = -1, begin = -1, end = -1;
  r.int64("index", index);
  r.int64("begin", begin);
  r.int64("end", end);
  if (!r.ok()) return;
  if (index < 0 || begin < 0 || end < 0) {
    r.fail("scrollback slot out of range");
    return;
  }
  s.index = static_cast<std::uint64_t>(index);
  s.begin = static_cast<std::uint64_t>(begin);
  s.end = static_cast<std::uint64_t>(end);
}

void writeJSON(proto::JsonWriter& w, const SavedSession& s) {
  w.beginObject();
  w.field("id", s.id);
  w.field("shell", s.shell);
  w.key("seq");
  w.uint64(s.seq);
  w.fieldInt("created_sec", s.createdAt.unixSec());
  w.fieldInt("created_nsec", s.createdAt.nanos());
  w.fieldInt("pid", s.pid);
  w.fieldInt("terminal", s.terminal);
  w.fieldInt("cols", s.cols);
  w.fieldInt("rows", s.rows);
  w.key("sizes");
  w.beginArray();
  for (const auto& [sub, size] : s.sizes) {
    writeJSON(w, SavedSize{sub, size.first, size.second});
  }
  w.endArray();
  w.fieldInt("grace_left_ns", s.graceLeft ? s.graceLeft->count() : -1);
  w.fieldBase64("scrollback", s.held.empty() ? s.scrollback : s.scrollbackBytes());
  w.key("output_end");
  w.uint64(s.outputEnd);
  w.fieldBase64("input", s.input);
  if (s.slot) {
    w.key("slot");
    writeJSON(w, *s.slot);
  }
  w.endObject();
}

void readJSON(proto::ObjectReader& r, SavedSession& s) {
  r.string("id", s.id);
  r.string("shell", s.shell);
  std::int64_t seq = 0, sec = 0, nsec = 0, pid = -1, terminal = -1, grace = -1, outputEnd = 0;
  r.int64("seq", seq);
  r.int64("created_sec", sec);
  r.int64("created_nsec", nsec);
  r.int64("pid", pid);
  r.int64("terminal", terminal);
  r.uint16("cols", s.cols);
  r.uint16("rows", s.rows);
  std::vector<SavedSize> sizes;
  r.list("sizes", sizes);
  r.int64("grace_left_ns", grace);
  readBytes(r, "scrollback", s.scrollback);
  r.int64("output_end", outputEnd);
  readBytes(r, "input", s.input);
  // Only a record that names a slot has the field.
  if (const auto* v = r.find("slot"); v != nullptr && !v->is_null()) {
    ScrollbackSlot slot;
    r.record("slot", slot);
    s.slot = slot;
  }
  if (!r.ok()) return;
  constexpr auto kIntMax = std::numeric_limits<int>::max();
  if (seq < 0 || outputEnd < 0 || pid > kIntMax || terminal > kIntMax || terminal < -1) {
    r.fail("session record out of range");
    return;
  }
  s.seq = static_cast<std::uint64_t>(seq);
  // A record without the field (an older image's) starts the offsets at 0.
  s.outputEnd = static_cast<std::uint64_t>(outputEnd);
  s.createdAt = base::Time::fromUnix(sec, nsec, base::Time::Zone::Local);
  s.pid = static_cast<pid_t>(pid);
  s.terminal = static_cast<int>(terminal);
  s.sizes.clear();
  for (auto& e : sizes) s.sizes[e.sub] = {e.cols, e.rows};
  if (grace >= 0) {
    s.graceLeft = std::chrono::nanoseconds(grace);
  } else {
    s.graceLeft.reset();
  }
}

}  // namespace quillvex::session
