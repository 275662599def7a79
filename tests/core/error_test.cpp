/*
 * Checks that wrapping adds text while the kind survives, that mapAbortErr turns aborted and
 * cancelled errors into plain errAborted() and leaves others alone, and that Result holds a value
 * or an error.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/operation.h"

namespace orvod {
namespace {

TEST(Error, WrappingKeepsKindAndComposesText) {
  Error inner = errAborted();
  // Each wrap goes in front, so the one applied last is read first.
  Error outer = inner.wrap("materialize failed: ").wrap("install: ");
  EXPECT_TRUE(outer.is(ErrorKind::Aborted));
  EXPECT_EQ(outer.message(), "install: materialize failed: aborted");
  EXPECT_EQ(mapAbortErr(outer), errAborted());

  Error eof = errUnexpectedEof().wrap("read body: ");
  EXPECT_TRUE(eof.is(ErrorKind::UnexpectedEof));
  EXPECT_EQ(mapAbortErr(eof), eof);

  EXPECT_TRUE(Error().wrap("x: ").ok());
  EXPECT_TRUE(mapAbortErr(Error()).ok());
  EXPECT_EQ(mapAbortErr(Error(ErrorKind::Canceled, "context canceled").wrap("get: ")), errAborted());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad = Error::make("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace orvod
