#include "base/error.h"

#include <cstring>

namespace quillvex::base {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, 0})) {}

Error::Error(std::string text, const Error& cause)
    : node_(std::make_shared<const Node>(
          Node{std::move(text), std::make_shared<const Error>(cause), 0})) {}

Error Error::sys(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  // Lower-case first letter, as system error texts read inside a sentence:
  // "connect: connection refused".
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' &&
      !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  text += msg;
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, err}));
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->err != 0) return e->node_->err;
  }
  return 0;
}

Error wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.text();
  return Error(std::move(text), cause);
}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sameAs(target)) return true;
  }
  return false;
}

}  // namespace quillvex::base
