#include "localipc/attach_frames.h"

#include "base/base64.h"
#include "proto/envelope.h"
#include "proto/messages.h"

namespace quillvex::localipc {

AttachFrame outputFrame(std::string_view base64) {
  AttachFrame f;
  f.kind = AttachFrame::Kind::Output;
  if (auto bytes = base::base64Decode(base64)) {
    f.output = std::move(*bytes);
    f.valid = true;
  }
  return f;
}

base::Result<AttachFrame> decodeAttachFrame(std::string_view json) {
  auto env = proto::parseEnvelope(json);
  if (!env) return base::fail(env.error());

  AttachFrame f;
  if (env->Type == proto::kTypeSessionData) {
    proto::SessionData data;
    if (env->ParsePayload(data)) return outputFrame(data.Data);
    f.kind = AttachFrame::Kind::Output;
  } else if (env->Type == proto::kTypeSessionClosed) {
    f.kind = AttachFrame::Kind::Closed;
  } else if (env->Type == proto::kTypeSessionUpdated) {
    f.kind = AttachFrame::Kind::Updated;
    proto::SessionUpdated upd;
    if (!env->ParsePayload(upd)) return f;
    f.cols = upd.Snapshot.Cols;
    f.rows = upd.Snapshot.Rows;
    f.valid = true;
  }
  return f;
}

}  // namespace quillvex::localipc
