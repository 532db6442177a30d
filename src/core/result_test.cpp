#include "core/result.h"

#include <gtest/gtest.h>

namespace kelm {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("not positive: " + std::to_string(v));
  return v;
}

Result<int> doubled(int v) {
  KELM_TRY(int x, parse_positive(v));
  return x * 2;
}

Result<void> check(int v) {
  KELM_TRY_VOID(parse_positive(v));
  return ok();
}

TEST(Result, TryPassesValueOrReturnsTheSentence) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error(), "not positive: -1");
  EXPECT_TRUE(check(1).has_value());
  EXPECT_EQ(check(0).error(), "not positive: 0");
}

}  // namespace
}  // namespace kelm
