// The replay's query filter over a session's output, cut into chunks at
// random, with the replay's end at a point drawn from the input. Properties
// beyond "no crash":
// - how the stream is cut does not change what comes out;
// - what comes out asks nothing more: filtered again, it is the same (but
//   for a sequence still unfinished at its end, held back);
// - with the replay's end anywhere, what the replay's part gives is what the
//   whole stream's gives up to there, and finish() takes the rest of a
//   pending sequence to its end and then stops.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "session/query_filter.h"

namespace {

using quillvex::fuzz::check;
using quillvex::session::QueryFilter;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(const std::vector<std::uint8_t>& b) {
  return {b.begin(), b.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = quillvex::fuzz::asText(data, size);
  quillvex::fuzz::Draw draw(in);

  QueryFilter whole;
  std::vector<std::uint8_t> wholeOut;
  whole.feed(bytes(in), wholeOut);

  QueryFilter cut;
  std::vector<std::uint8_t> cutOut;
  for (std::string_view piece : draw.split(in, draw.between(1, 64))) cut.feed(bytes(piece), cutOut);
  check(cutOut == wholeOut, "the cuts change nothing");
  check(cut.pending() == whole.pending() && cut.pendingSize() == whole.pendingSize(),
        "the cuts leave the same sequence pending");
  check(whole.pendingSize() <= in.size(), "what is pending was taken");

  const std::string out = text(wholeOut);
  QueryFilter again;
  std::vector<std::uint8_t> againOut;
  again.feed(bytes(out), againOut);
  check(text(againOut) == out.substr(0, out.size() - again.pendingSize()),
        "what comes out asks nothing more");

  // The replay ends before byte `end`.
  const std::size_t end = draw.between(0, in.size());
  QueryFilter replay;
  std::vector<std::uint8_t> replayOut;
  replay.feed(bytes(in.substr(0, end)), replayOut);
  const std::size_t replayOutAtEnd = replayOut.size();
  std::size_t taken = end;
  while (taken < in.size() && replay.pending()) {
    const std::string_view piece = in.substr(taken, draw.between(1, 16));
    const std::size_t n = replay.finish(bytes(piece), replayOut);
    check(n >= 1 && n <= piece.size(), "finish takes what it is given, from the first byte");
    taken += n;
    if (n < piece.size()) {
      check(!replay.pending(), "finish stops once the sequence is over");
      break;
    }
  }
  check(!replay.pending() || taken == in.size(), "finish goes on to the sequence's end");
  check(replayOutAtEnd <= wholeOut.size() &&
            std::equal(replayOut.begin(),
                       replayOut.begin() + static_cast<std::ptrdiff_t>(replayOutAtEnd),
                       wholeOut.begin()),
        "the replay's part comes out as the stream's would");
  return 0;
}
