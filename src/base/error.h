// Error values that cross module boundaries.
//
// An Error is a text with an optional wrapped cause and an optional errno. It
// is cheap to copy (one shared, immutable node), so sentinel errors can be
// defined once and recognised later through any number of wrappings with is().
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillvex::base {

class Error {
 public:
  // An error whose whole text is `text`, with no cause.
  explicit Error(std::string text);
  // An error whose whole text is `text` and that wraps `cause`; the caller has
  // already put the cause's text where it belongs in `text` ("%w (socket %s)").
  Error(std::string text, const Error& cause);

  // An error for a failed system call: "<context>: <strerror(err)>", carrying err.
  // With an empty context the text is the strerror text alone.
  static Error sys(std::string_view context, int err);

  const std::string& text() const { return node_->text; }
  // The directly wrapped error, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The errno carried by this error or, failing that, by the nearest cause; 0 if none.
  int sysErrno() const;

  // True when both values are the same error (copies of one construction).
  bool sameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    int err = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "<context>: <cause text>", wrapping cause.
Error wrap(std::string_view context, const Error& cause);

// True when err or any error it wraps is the same error as target.
bool is(const Error& err, const Error& target);

// The result of an operation: a value or an Error. Result<> carries no value.
template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("session not found");`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace quillvex::base
