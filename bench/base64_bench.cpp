// Base64 encoding of one chunk of session output (the largest read a session
// makes, 32,768 bytes), through the dispatching encoder and through each of
// its implementations. Bytes/second counts input bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

using quillvex::base::base64EncodedLen;

constexpr std::size_t kChunkBytes = 32'768;

std::vector<std::uint8_t> chunk(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

template <std::size_t (*Encode)(std::span<const std::uint8_t>, char*)>
void runEncode(benchmark::State& state) {
  const auto in = chunk(static_cast<std::size_t>(state.range(0)));
  std::string out(base64EncodedLen(in.size()), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Encode(in, out.data()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}

void BM_Base64Encode(benchmark::State& state) {
  runEncode<quillvex::base::base64EncodeTo>(state);
}
BENCHMARK(BM_Base64Encode)->Arg(kChunkBytes)->Arg(4095);

void BM_Base64EncodeScalar(benchmark::State& state) {
  runEncode<quillvex::base::detail::base64EncodeScalar>(state);
}
BENCHMARK(BM_Base64EncodeScalar)->Arg(kChunkBytes);

void BM_Base64EncodeAVX2(benchmark::State& state) {
  if (!quillvex::base::detail::base64HaveAVX2()) {
    state.SkipWithError("this CPU has no AVX2");
    return;
  }
  runEncode<quillvex::base::detail::base64EncodeAVX2>(state);
}
BENCHMARK(BM_Base64EncodeAVX2)->Arg(kChunkBytes);

// Decoding is on the input path (keystrokes, small), measured for reference.
void BM_Base64Decode(benchmark::State& state) {
  const std::string text = quillvex::base::base64Encode(chunk(kChunkBytes));
  for (auto _ : state) {
    auto r = quillvex::base::base64Decode(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kChunkBytes));
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
