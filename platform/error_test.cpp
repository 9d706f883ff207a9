/*
 * Checks that messages, identity and errno survive wrapping, and that a result gives back either
 * its value or its error.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace platform {
namespace {

const Error kSentinel = Error::New("no server available or found");

TEST(ErrorTest, WrapBuildsTheChainOutermostFirst) {
  Error err = Wrap(Wrap(kSentinel, "fetch servers"), "run");
  EXPECT_EQ(err.Message(), "run: fetch servers: no server available or found");
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_FALSE(Is(err, Error::New("no server available or found")));  // Same text, other identity.
  EXPECT_EQ(err.Cause().Cause().Message(), kSentinel.Message());
  EXPECT_FALSE(Error());
  EXPECT_EQ(Error().Message(), "");
}

TEST(ErrorTest, MarkedErrorMatchesItsMarkWithoutItsText) {
  Error cause = Error::New("connection reset");
  // The mark sits on the middle node: Is steps past the outer wrap, finds kSentinel through the
  // mark, and reaches cause one link further on.
  Error err = Wrap(Error::Marked("get: connection reset", cause, kSentinel), "fetch");
  EXPECT_EQ(err.Message(), "fetch: get: connection reset");
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_TRUE(Is(err, cause));
}

TEST(ErrorTest, ErrnoIsLowerCaseAndFoundThroughWraps) {
  Error err = Wrap(Error::FromErrno(ENOENT, "open /x"), "read device-id");
  EXPECT_EQ(err.Message(), "read device-id: open /x: no such file or directory");
  // The wrap's own errnum is 0, so Errno moves on to the node FromErrno made.
  EXPECT_EQ(err.Errno(), ENOENT);
  EXPECT_EQ(Error::New("plain").Errno(), 0);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  // A result with a value returns an empty error, which converts to false.
  EXPECT_FALSE(good.err());
  Result<int> bad = kSentinel;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.err(), kSentinel));
}

}  // namespace
}  // namespace platform
