// Matchers for a Result that must have failed, so that a refusal test says
// which error it expects:
//   EXPECT_THAT(read_row(json), FailsWith("missing field `id`"));
//   EXPECT_THAT(fetch(url), FailsWith(StartsWith("token request: ")));
//   EXPECT_THAT(open_db(path), FailsWithKind(ErrorKind::Io));
#pragma once

#include <gmock/gmock.h>

#include <array>
#include <cstddef>
#include <ostream>
#include <string>

#include "base/result.h"

namespace velmora {

inline void PrintTo(ErrorKind kind, std::ostream* out) {
  // In the order of the enum's values.
  constexpr std::array<const char*, 6> kNames = {"Invalid",     "NotFound", "Conflict",
                                                 "Unavailable", "Io",       "Internal"};
  const auto index = static_cast<std::size_t>(kind);
  *out << (index < kNames.size() ? kNames[index] : "an unknown kind");
}

template <typename T>
void PrintTo(const Result<T>& result, std::ostream* out) {
  if (result.ok()) {
    *out << "a success";
  } else {
    *out << "an error \"" << result.error() << "\"";
  }
}

namespace test {

// `text` is the error's whole text, or a matcher of it.
MATCHER_P(FailsWith, text,
          "fails with an error whose text " + ::testing::DescribeMatcher<std::string>(text)) {
  if (arg.ok()) {
    *result_listener << "which succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(text, arg.error(), result_listener);
}

MATCHER_P(FailsWithKind, kind, "fails with an error of kind " + ::testing::PrintToString(kind)) {
  if (arg.ok()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which is of kind " << ::testing::PrintToString(arg.error_kind());
  return arg.error_kind() == kind;
}

}  // namespace test
}  // namespace velmora
