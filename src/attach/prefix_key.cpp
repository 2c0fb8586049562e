#include "attach/prefix_key.h"

namespace quillvex::attach {

namespace {
void add(PrefixKey::Step& step, std::string frame) {
  step.frames[step.count++] = std::move(frame);
}
}  // namespace

PrefixKey::Step PrefixKey::expire(Millis now) {
  Step step;
  if (deadline_ && now >= *deadline_) {
    add(step, std::string(1, static_cast<char>(kPrefixKey)));
    deadline_.reset();
  }
  return step;
}

PrefixKey::Step PrefixKey::feed(unsigned char b, Millis now) {
  // A prefix whose time ran out before this key is sent first, on its own.
  Step step = expire(now);
  if (!deadline_) {
    if (b == kPrefixKey) {
      deadline_ = now + kPrefixTimeout;
    } else {
      add(step, std::string(1, static_cast<char>(b)));
    }
    return step;
  }
  // A prefix waits for this key.
  if (b == kDetachKey) {
    deadline_.reset();
    step.detach = true;
  } else if (b == kPrefixKey) {
    // The earlier prefix goes alone; this one waits in its place.
    add(step, std::string(1, static_cast<char>(kPrefixKey)));
    deadline_ = now + kPrefixTimeout;
  } else {
    add(step, std::string{static_cast<char>(kPrefixKey), static_cast<char>(b)});
    deadline_.reset();
  }
  return step;
}

}  // namespace quillvex::attach
