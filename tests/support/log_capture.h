// A logger for tests that keeps every line it is given (at debug level and
// above), safe to read from the test's thread while another thread logs.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/testenv.h"

namespace quillvex::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(line);
            },
            base::Level::Debug) {}
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  base::Logger& logger() { return logger_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Every line, one after the other.
  std::string all() {
    std::string out;
    for (const auto& l : lines()) out += l;
    return out;
  }
  // How many lines hold `needle`.
  std::size_t count(std::string_view needle) {
    const auto got = lines();
    return static_cast<std::size_t>(std::ranges::count_if(
        got, [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
  }
  // Lines whose msg is exactly `msg`.
  std::vector<std::string> with(const std::string& msg) {
    std::vector<std::string> out;
    const std::string bare = "msg=" + msg + " ", quoted = "msg=\"" + msg + "\"";
    for (const auto& l : lines()) {
      if (l.find(bare) != std::string::npos || l.find(quoted) != std::string::npos)
        out.push_back(l);
    }
    return out;
  }
  // Waits until at least n lines have msg `msg`.
  bool wait(const std::string& msg, std::size_t n = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitUntil([&] { return with(msg).size() >= n; }, timeout);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

}  // namespace quillvex::testing
