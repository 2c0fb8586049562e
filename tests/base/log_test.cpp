#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/testenv.h"

namespace quillvex::base {
namespace {

TEST(Log, ValueQuotingRule) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"h-1", "h-1"},
      {"wss://gw.example/ws?x=1", R"("wss://gw.example/ws?x=1")"},
      {"wss://gw.example/ws", "wss://gw.example/ws"},
      {"", R"("")"},
      {"my box", R"("my box")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", "C:\\dir"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"del\x7f", R"("del\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"caf\u00e9", "caf\u00e9"},
      {"\u65e5\u672c\u2014ok", "\u65e5\u672c\u2014ok"},
      {"no\u00a0break", R"("no\u00a0break")"},
      {"wide\u3000space", R"("wide\u3000space")"},
      {"zero\u200bwidth", R"("zero\u200bwidth")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logValue(c.in), c.want) << c.in;
  }
}

TEST(Log, FormatLineMatchesRecordLayout) {
  EXPECT_EQ(Logger::formatLine(
                "2025-03-01T09:30:00.125+01:00", Level::Info, "starting agent",
                {{"host_id", "h-1"}, {"device", "my box"}, {"gateway", "wss://gw.example/ws"}}),
            "time=2025-03-01T09:30:00.125+01:00 level=INFO msg=\"starting agent\" host_id=h-1 "
            "device=\"my box\" gateway=wss://gw.example/ws\n");
  EXPECT_EQ(Logger::formatLine("T", Level::Warn, "x", {}), "time=T level=WARN msg=x\n");
  EXPECT_EQ(Logger::formatLine("T", Level::Error, "", {{"k", ""}}),
            "time=T level=ERROR msg=\"\" k=\"\"\n");
  const Error cause("connection refused");
  EXPECT_EQ(Logger::formatLine("T", Level::Debug, "typed values",
                               {{"error", wrap("dial gateway", cause)},
                                {"attempt", 3},
                                {"exit_code", -1},
                                {"bytes", std::uint64_t{18446744073709551615ull}},
                                {"size", std::size_t{4096}},
                                {"ok", true}}),
            "time=T level=DEBUG msg=\"typed values\" error=\"dial gateway: connection refused\" "
            "attempt=3 exit_code=-1 bytes=18446744073709551615 size=4096 ok=true\n");
}

TEST(Log, LevelNames) {
  EXPECT_EQ(levelName(Level::Debug), "DEBUG");
  EXPECT_EQ(levelName(Level::Info), "INFO");
  EXPECT_EQ(levelName(Level::Warn), "WARN");
  EXPECT_EQ(levelName(Level::Error), "ERROR");
}

// Records each line handed to the sink.
struct Capture {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(Log, DropsRecordsBelowMinimum) {
  const struct {
    Level min;
    std::vector<std::string> want;
  } cases[] = {
      {Level::Debug, {"DEBUG", "INFO", "WARN", "ERROR"}},
      {Level::Info, {"INFO", "WARN", "ERROR"}},
      {Level::Warn, {"WARN", "ERROR"}},
      {Level::Error, {"ERROR"}},
  };
  for (const auto& c : cases) {
    Capture cap;
    Logger log(cap.sink(), c.min);
    log.debug("d");
    log.info("i");
    log.warn("w");
    log.error("e");
    std::vector<std::string> got;
    for (const auto& line : cap.lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, std::regex(" level=([A-Z]+) "))) << line;
      got.push_back(m[1]);
    }
    EXPECT_EQ(got, c.want) << levelName(c.min);
  }
}

TEST(Log, TimeFieldIsLocalWithMilliseconds) {
  Capture cap;
  Logger log(cap.sink(), Level::Info);
  {
    testing::ScopedEnv tz("TZ", "<+05>-5");
    tzset();
    log.info("hello", {{"n", 1}});
  }
  tzset();
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      cap.lines[0],
      std::regex(
          R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+05:00 level=INFO msg=hello n=1\n)")))
      << cap.lines[0];
}

TEST(Log, EmptySinkDropsEverything) {
  Logger log(Logger::Sink{}, Level::Debug);
  log.error("nowhere");  // must not crash
}

// Many threads logging long records through one descriptor: every line must
// arrive whole, never interleaved with another.
TEST(Log, FileDescriptorLinesNeverInterleave) {
  testing::TempDir dir;
  const std::string path = dir.file("log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4, kPerThread = 200;
  {
    Logger log(fd, Level::Info);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        const std::string payload(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i)
          log.info("tick", {{"thread", t}, {"i", i}, {"payload", payload}});
      });
    }
  }
  ::close(fd);
  std::istringstream in(testing::readFile(path));
  const std::regex shape(R"(time=\S+ level=INFO msg=tick thread=(\d) i=(\d+) payload=([a-d]+))");
  int count[kThreads] = {};
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 120);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str(), std::string(3000, static_cast<char>('a' + t)));
    EXPECT_EQ(std::stoi(m[2]), count[t]++) << "records of one thread stay in order";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kPerThread);
}

// A record larger than a pipe's buffer, written to a non-blocking pipe, still
// arrives whole: partial writes and EAGAIN are continued.
TEST(Log, LargeRecordThroughNonBlockingPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
  std::string received;
  std::jthread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0)
      received.append(buf, static_cast<std::size_t>(n));
  });
  const std::string big(300'000, 'x');
  {
    Logger log(p[1], Level::Info);
    log.info("big", {{"data", big}});
  }
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  ASSERT_EQ(received.back(), '\n');
  EXPECT_NE(received.find(" level=INFO msg=big data=" + big + "\n"), std::string::npos);
}

}  // namespace
}  // namespace quillvex::base
