#include "attach/attach_frames.h"

#include "base/base64.h"
#include "proto/envelope.h"
#include "proto/messages.h"

namespace quillvex::attach {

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
  if (env->type == proto::kTypeSessionData) {
    proto::SessionData data;
    if (env->parsePayload(data)) return outputFrame(data.data);
    f.kind = AttachFrame::Kind::Output;
  } else if (env->type == proto::kTypeSessionClosed) {
    f.kind = AttachFrame::Kind::Closed;
  } else if (env->type == proto::kTypeSessionUpdated) {
    f.kind = AttachFrame::Kind::Updated;
    proto::SessionUpdated upd;
    if (!env->parsePayload(upd)) return f;
    f.cols = upd.snapshot.cols;
    f.rows = upd.snapshot.rows;
    f.valid = true;
  }
  return f;
}

}  // namespace quillvex::attach
