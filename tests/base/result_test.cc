#include "base/result.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace velmora {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("{} is odd", n);
  return n / 2;
}

Result<int> quarter(int n) {
  auto h = half(n);
  if (!h) return std::move(h).take_error();
  return half(*h);
}

Result<void> check_even(int n) {
  VELMORA_TRY(half(n));
  return success();
}

TEST(Result, CarriesAValueOrTheErrorText) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "3 is odd");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error(), "5 is odd");
}

TEST(UnixTime, ZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - hours(1)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1);
  EXPECT_EQ(unix_millis(system_clock::time_point{} + milliseconds(1999)), 1999);
}

}  // namespace
}  // namespace velmora
