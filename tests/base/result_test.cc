/*
 * Tests Result, a value-or-error type, through small helpers that fail on odd or out-of-range
 * input and chain through VELMORA_ASSIGN_OR_RETURN and VELMORA_TRY, which return early with the
 * error. Chained helpers show that the first failing step's message reaches the caller unchanged.
 * An optional adapter argument, such as with_context or a lambda, rewrites the message on the
 * error path only, while the ErrorKind stays. The last test checks unix_seconds and unix_millis
 * around the epoch.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/time.h"

namespace velmora {
namespace {

Result<int> half(int n) {
  // Without an ErrorKind argument, fail gives the error the Internal kind, as the second test
  // checks.
  if (n % 2) return fail("{} is odd", n);
  return n / 2;
}

Result<int> quarter(int n) {
  // quarter(6) passes here, because half(6) is 3, and then fails in the return with "3 is odd";
  // quarter(8) gives 4 and then 2.
  VELMORA_ASSIGN_OR_RETURN(auto h, half(n));
  return half(h);
}

Result<void> check_even(int n) {
  // Only the error of half(n) matters; on success its value is dropped.
  VELMORA_TRY(half(n));
  return success();
}

// Into an existing variable, a move-only value, and a type whose name has a comma.
Result<std::string> describe(int n) {
  int whole = -1;
  // With n = 8, whole becomes 2, box holds 2 and pair is (2, 3), which gives "2/3".
  VELMORA_ASSIGN_OR_RETURN(whole, quarter(n));
  VELMORA_ASSIGN_OR_RETURN(auto box, Result<std::unique_ptr<int>>(std::make_unique<int>(whole)));
  // The preprocessor reads the comma in std::pair<int, int> as an argument separator, and the
  // macro has to accept the expression split that way.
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

Result<int> taken(int n) {
  if (n < 0) return fail(ErrorKind::NotFound, "no entry {}", n);
  if (n > 9) return fail(ErrorKind::Conflict, "entry {} is taken", n);
  return n;
}

// The adapter words the error returned; the kind found stays.
Result<std::string> reserve(int n) {
  // reserve(7) passes this step with 7, then fails in the next, where taken(14) gives Conflict and
  // the message becomes "reserve the pair: entry 14 is taken".
  VELMORA_ASSIGN_OR_RETURN(const int entry, taken(n), with_context("reserve"));
  VELMORA_TRY(taken(entry * 2), with_context("reserve the pair"));
  return fmt::format("{}+{}", entry, entry * 2);
}

Result<void> checked(const Result<std::string>& looked_at) {
  // The adapter takes the Error by value and returns it, so any callable of that shape can edit
  // the message.
  VELMORA_TRY(looked_at, [](Error error) {
    error.message += " (checked)";
    return error;
  });
  return success();
}

TEST(Result, AnAdapterAddsContextAndKeepsTheKind) {
  EXPECT_EQ(*reserve(3), "3+6");
  const struct {
    int n;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {-1, "reserve: no entry -1", ErrorKind::NotFound},
      {12, "reserve: entry 12 is taken", ErrorKind::Conflict},
      {7, "reserve the pair: entry 14 is taken", ErrorKind::Conflict},
  };
  for (const auto& c : cases) {
    const auto reserved = reserve(c.n);
    ASSERT_FALSE(reserved) << c.n;
    EXPECT_EQ(reserved.error(), c.error);
    EXPECT_EQ(reserved.error_kind(), c.kind) << c.n;
  }
  // An error made without a kind is the program's own.
  EXPECT_EQ(half(3).error_kind(), ErrorKind::Internal);
  EXPECT_EQ(check_even(3).error_kind(), ErrorKind::Internal);

  // A Result only looked at is left as it was.
  const Result<std::string> failed = reserve(-1);
  // checked gets failed by const reference, so its adapter works on a copy, and failed keeps its
  // text, as checked below.
  const auto outcome = checked(failed);
  EXPECT_EQ(outcome.error(), "reserve: no entry -1 (checked)");
  EXPECT_EQ(outcome.error_kind(), ErrorKind::NotFound);
  EXPECT_EQ(failed.error(), "reserve: no entry -1");
  EXPECT_TRUE(checked(Result<std::string>("fine")));
}

TEST(UnixTime, ZeroBeforeTheEpoch) {
  using namespace std::chrono;
  // An hour before the epoch is clamped to 0, and 1999 ms is truncated to 1 whole second.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - hours(1)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} + milliseconds(1999)), 1);
  EXPECT_EQ(unix_millis(system_clock::time_point{} + milliseconds(1999)), 1999);
}

}  // namespace
}  // namespace velmora
