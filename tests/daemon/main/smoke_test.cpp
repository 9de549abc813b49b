/*
 * Checks that adding context to an error makes the context the new message and keeps the old
 * message as the single cause.
 */
#include <gtest/gtest.h>

#include "lumox/result.hpp"

TEST(ResultContext, KeepsTheContextAsMessageAndTheOldMessageAsFirstCause) {
  lumox::Result<int> r = lumox::fail(lumox::Error("No such file").context("open sqlite"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "open sqlite");
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_EQ(r.error().causes[0], "No such file");
}
