#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/time.h"

namespace velmora {
namespace {

Result<int> half(int n) {
  if (n % 2) return fail("{} is odd", n);
  return n / 2;
}

Result<int> quarter(int n) {
  VELMORA_ASSIGN_OR_RETURN(auto h, half(n));
  return half(h);
}

Result<void> check_even(int n) {
  VELMORA_TRY(half(n));
  return success();
}

// Into an existing variable, a move-only value, and a type whose name has a comma.
Result<std::string> describe(int n) {
  int whole = -1;
  VELMORA_ASSIGN_OR_RETURN(whole, quarter(n));
  VELMORA_ASSIGN_OR_RETURN(auto box, Result<std::unique_ptr<int>>(std::make_unique<int>(whole)));
  VELMORA_ASSIGN_OR_RETURN(auto pair, Result<std::pair<int, int>>(std::pair(*box, whole + 1)));
  return fmt::format("{}/{}", pair.first, pair.second);
}

TEST(Result, CarriesAValueOrTheErrorText) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "3 is odd");
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(5).error(), "5 is odd");
  EXPECT_EQ(*describe(8), "2/3");
  EXPECT_EQ(describe(6).error(), "3 is odd");
}

TEST(UnixTime, ZeroBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - hours(1)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1);
  EXPECT_EQ(unix_millis(system_clock::time_point{} + milliseconds(1999)), 1999);
}

}  // namespace
}  // namespace velmora
