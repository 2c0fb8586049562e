// Cost of the attach client's output filter: one chunk of session output
// through a StatusBar shown on an 80x24 terminal (a PTY), into a buffer
// reused from chunk to chunk, as the attach loop does. Three kinds of output:
// plain text (Base64 lines), coloured listings (a colour change every word,
// as `ls --color` or a compiler prints), and a colour change before every
// character (the worst case of colour-heavy output).
//   scripts/bench status_bar_bench
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "attach/status_bar.h"

namespace {

namespace attach = quillvex::attach;

constexpr std::size_t kChunk = 4095;  // what a PTY hands over per read

// The terminal the bar measures: made once, 80x24.
int terminalFd() {
  static const int fd = [] {
    int controller = -1, terminal = -1;
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&controller, &terminal, nullptr, nullptr, &ws) != 0) std::abort();
    return terminal;
  }();
  return fd;
}

std::string plainText() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < kChunk) {
    for (int i = 0; i < 76; ++i) s += kAlphabet[rng() % kAlphabet.size()];
    s += "\r\n";
  }
  s.resize(kChunk);
  return s;
}

std::string colouredListing() {
  static constexpr std::string_view kColours[] = {"01;34", "01;32", "00", "01;36", "38;5;208"};
  std::mt19937 rng(2);
  std::string s;
  int column = 0;
  while (s.size() < kChunk) {
    s += "\x1b[";
    s += kColours[rng() % std::size(kColours)];
    s += "m";
    const int len = 4 + static_cast<int>(rng() % 10);
    for (int i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % 26);
    s += "\x1b[0m  ";
    column += len + 2;
    if (column > 64) {
      s += "\r\n";
      column = 0;
    }
  }
  s.resize(kChunk);
  return s;
}

std::string colourPerCharacter() {
  std::mt19937 rng(3);
  std::string s;
  int column = 0;
  while (s.size() < kChunk) {
    s += "\x1b[38;5;" + std::to_string(16 + rng() % 216) + "m";
    s += static_cast<char>('a' + rng() % 26);
    if (++column == 79) {
      s += "\x1b[0m\r\n";
      column = 0;
    }
  }
  s.resize(kChunk);
  return s;
}

void run(benchmark::State& state, const std::string& chunk) {
  std::string screen;
  screen.reserve(4 * kChunk);
  attach::StatusBar bar(
      [&screen](std::string_view bytes) -> quillvex::base::Result<std::size_t> {
        screen.append(bytes);
        return bytes.size();
      },
      terminalFd(), {}, "3f2a9c1e-0b7d-4e8a-9f00-1c2d3e4f5a6b");
  bar.enter();
  for (auto _ : state) {
    screen.clear();
    benchmark::DoNotOptimize(bar.write(chunk));
    benchmark::DoNotOptimize(screen.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
}

void BM_PlainText(benchmark::State& state) {
  run(state, plainText());
}
BENCHMARK(BM_PlainText);

void BM_ColouredListing(benchmark::State& state) {
  run(state, colouredListing());
}
BENCHMARK(BM_ColouredListing);

void BM_ColourPerCharacter(benchmark::State& state) {
  run(state, colourPerCharacter());
}
BENCHMARK(BM_ColourPerCharacter);

}  // namespace

BENCHMARK_MAIN();
