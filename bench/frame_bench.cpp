// Cost of turning one chunk of terminal output into a "session.data" frame:
// Base64 plus the JSON envelope, the per-chunk work of the output path.
//   scripts/bench frame_bench
// Target: the fast path at 1.5 GB/s or more of chunk bytes for 32 KiB chunks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "proto/envelope.h"

namespace {

const std::string kSessionID = "3f2a9c1e-0b7d-4e8a-9f00-1c2d3e4f5a6b";

std::vector<std::uint8_t> chunkOf(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<std::uint8_t> chunk(n);
  for (auto& b : chunk) b = static_cast<std::uint8_t>(rng());
  return chunk;
}

// The fast path into a buffer reused from frame to frame.
void BM_SessionDataFrameReused(benchmark::State& state) {
  const auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  std::string frame;
  for (auto _ : state) {
    frame.clear();
    quillvex::proto::appendSessionDataFrame(frame, kSessionID, chunk);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionDataFrameReused)->Arg(32768)->Arg(4095);

// The fast path into a new string per frame (one allocation each).
void BM_SessionDataFrameFresh(benchmark::State& state) {
  const auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string frame = quillvex::proto::sessionDataFrame(kSessionID, chunk);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionDataFrameFresh)->Arg(32768)->Arg(4095);

// The general path for comparison: Base64 string, record, envelope, bytes().
void BM_SessionDataGeneral(benchmark::State& state) {
  using namespace quillvex::proto;
  const auto chunk = chunkOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto frame =
        makeEnvelope(kTypeSessionData, SessionData{kSessionID, quillvex::base::base64Encode(chunk)})
            .bytes();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionDataGeneral)->Arg(32768)->Arg(4095);

// Decoding a received keystroke frame (the input path).
void BM_ParseKeystrokeFrame(benchmark::State& state) {
  using namespace quillvex::proto;
  const std::string text = R"({"type":"session.data","data":{"session_id":")" + kSessionID +
                           R"(","data":"bHMgLWxhCg=="}})";
  for (auto _ : state) {
    auto env = parseEnvelope(text);
    SessionData sd;
    auto r = env->parsePayload(sd);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseKeystrokeFrame);

}  // namespace

BENCHMARK_MAIN();
