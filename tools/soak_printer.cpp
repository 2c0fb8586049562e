// quillvex-soak-printer: the program the soak's sessions run in place of a
// shell. It prints a counter on standard output, one line "%010llu\n" per
// number from 0 on, without end: QUILLVEX_SOAK_RATE bytes a second (48000
// when unset), written every 10 ms as one write of the lines then due. So
// whoever reads the session can tell each byte's place in its output, and a
// gap, a repeat or a changed byte shows at once. It ends when a write fails
// (the terminal is gone) or on SIGHUP; its arguments are ignored.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr long kTickNanos = 10'000'000;  // 10 ms
constexpr std::uint64_t kLineBytes = 11;

bool writeAll(const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::uint64_t rate = 48000;
  if (const char* r = std::getenv("QUILLVEX_SOAK_RATE"); r != nullptr && *r != '\0') {
    rate = std::strtoull(r, nullptr, 10);
    if (rate < kLineBytes) rate = kLineBytes;
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  timespec next = start;
  std::uint64_t printed = 0;  // lines
  std::string batch;
  char line[32];
  for (std::uint64_t tick = 1;; ++tick) {
    // Lines due by the end of this tick, from the start: the average rate is
    // kept whatever the sleeps' jitter.
    const std::uint64_t due = rate * tick / 100 / kLineBytes;
    batch.clear();
    for (; printed < due; ++printed) {
      const int n =
          std::snprintf(line, sizeof line, "%010llu\n", static_cast<unsigned long long>(printed));
      batch.append(line, static_cast<std::size_t>(n));
    }
    if (!batch.empty() && !writeAll(batch)) return 0;
    next.tv_nsec += kTickNanos;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}
