#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quillvex::base {
namespace {

const Error kSentinel("agent is not running");

TEST(Error, WrapKeepsCauseTestableThroughLayers) {
  Error inner("%w (socket /run/x.sock)", kSentinel);
  Error outer = wrap("dial", inner);
  EXPECT_EQ(outer.text(), "dial: %w (socket /run/x.sock)");
  EXPECT_TRUE(is(outer, kSentinel));
  EXPECT_TRUE(is(kSentinel, kSentinel));
  EXPECT_FALSE(is(Error("agent is not running"), kSentinel)) << "same text is not the same error";
}

TEST(Error, SysErrorCarriesErrnoAndLowerCaseText) {
  Error e = wrap("connect", Error::sys("dial unix /x", ECONNREFUSED));
  EXPECT_EQ(e.text(), "connect: dial unix /x: connection refused");
  EXPECT_EQ(e.sysErrno(), ECONNREFUSED);
  EXPECT_EQ(Error("plain").sysErrno(), 0);
  EXPECT_EQ(Error::sys("", ENOENT).text(), "no such file or directory");
}

}  // namespace
}  // namespace quillvex::base
