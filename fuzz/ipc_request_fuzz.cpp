// The agent's side of a local connection: the request reader, then the
// attach stream a viewer sends behind it, fed in the pieces a socket might
// deliver. Properties beyond "no crash":
//   - whole, byte by byte and in random pieces, the stream gives the same
//     objects and the same end;
//   - a request that decodes, written and read again, is the same request;
//   - a keystroke frame taken by the fast path means what the parser reads.
#include <cstdint>
#include <string_view>

#include "base/base64.h"
#include "feed_transcript.h"
#include "localipc/protocol.h"
#include "proto/envelope.h"

namespace {

using quillvex::fuzz::check;
namespace localipc = quillvex::localipc;
namespace proto = quillvex::proto;

// What the server does with each object: the first is the request, every
// later one a frame of the attach stream.
struct ServerSide {
  int seen = 0;

  void operator()(std::string_view object, const std::optional<proto::SessionDataFrameView>& fast) {
    if (seen++ == 0) {
      if (auto cmd = localipc::unmarshalCmd(object)) {
        auto back = localipc::unmarshalCmd(localipc::marshalCmd(*cmd));
        check(back.has_value() && *back == *cmd, "a request reads back as written");
      }
      return;
    }
    auto env = proto::parseEnvelope(object);
    if (fast) {
      check(env.has_value() && env->type == proto::kTypeSessionData,
            "a fast-path frame is session.data");
      proto::SessionData data;
      check(env->parsePayload(data).has_value() && data.data == fast->data &&
                data.sessionID == fast->sessionID,
            "the fast path reads what the parser reads");
    }
    if (!env) return;
    if (env->type == proto::kTypeSessionData) {
      proto::SessionData data;
      if (env->parsePayload(data)) (void)quillvex::base::base64Decode(data.data);
    } else if (env->type == proto::kTypeSessionResize) {
      proto::SessionResize size;
      (void)env->parsePayload(size);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quillvex::fuzz::asText(data, size);
  quillvex::fuzz::Draw draw(input);
  // A small request limit makes the cap reachable by short inputs; the
  // frame limit stands for the server's.
  const std::size_t requestLimit = draw.next() % 2 == 0 ? 64 * 1024 : draw.between(2, 200);
  const std::size_t frameLimit = draw.next() % 2 == 0 ? 1024 * 1024 : draw.between(2, 400);

  ServerSide whole;
  const auto a = quillvex::fuzz::runFeed({input}, requestLimit, frameLimit, draw, whole);
  ServerSide bytes;
  const auto b =
      quillvex::fuzz::runFeed(draw.split(input, 1), requestLimit, frameLimit, draw, bytes);
  ServerSide pieces;
  const auto c = quillvex::fuzz::runFeed(draw.split(input, draw.between(2, 64)), requestLimit,
                                         frameLimit, draw, pieces);
  quillvex::fuzz::checkSameTranscript(a, b);
  quillvex::fuzz::checkSameTranscript(a, c);
  return 0;
}
