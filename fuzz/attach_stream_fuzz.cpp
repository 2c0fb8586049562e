// The attach client's side of a local connection: the agent's response, then
// the envelopes of the attach stream, fed in the pieces a socket might
// deliver. Properties beyond "no crash":
//   - whole, byte by byte and in random pieces, the stream gives the same
//     objects and the same end;
//   - a response that decodes, written and read again, is the same response;
//   - an output frame taken by the fast path shows the same bytes as the
//     general decoder.
#include <cstdint>
#include <string_view>

#include "attach/attach_frames.h"
#include "feed_transcript.h"
#include "localipc/protocol.h"

namespace {

using quillvex::fuzz::check;
namespace attach = quillvex::attach;
namespace localipc = quillvex::localipc;
namespace proto = quillvex::proto;

// What the attach client does with each object: the first is the response,
// every later one an envelope to show or act on.
struct ClientSide {
  int seen = 0;

  void operator()(std::string_view object, const std::optional<proto::SessionDataFrameView>& fast) {
    if (seen++ == 0) {
      if (auto resp = localipc::unmarshalResp(object)) {
        auto back = localipc::unmarshalResp(localipc::marshalResp(*resp));
        check(back.has_value() && *back == *resp, "a response reads back as written");
      }
      return;
    }
    auto general = attach::decodeAttachFrame(object);
    if (!fast) return;
    const attach::AttachFrame quick = attach::outputFrame(fast->data);
    check(general.has_value() && general->kind == quick.kind && general->valid == quick.valid &&
              general->output == quick.output,
          "the fast path shows what the decoder shows");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillvex::fuzz::asText(data, size);
  quillvex::fuzz::Draw draw(input);
  ClientSide whole;
  const auto a = quillvex::fuzz::runFeed({input}, localipc::JsonFeed::kNoLimit,
                                         localipc::JsonFeed::kNoLimit, draw, whole);
  ClientSide bytes;
  const auto b = quillvex::fuzz::runFeed(draw.split(input, 1), localipc::JsonFeed::kNoLimit,
                                         localipc::JsonFeed::kNoLimit, draw, bytes);
  ClientSide pieces;
  const auto c =
      quillvex::fuzz::runFeed(draw.split(input, draw.between(2, 64)), localipc::JsonFeed::kNoLimit,
                              localipc::JsonFeed::kNoLimit, draw, pieces);
  quillvex::fuzz::checkSameTranscript(a, b);
  quillvex::fuzz::checkSameTranscript(a, c);
  return 0;
}
