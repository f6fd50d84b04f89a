#include "base/similarity.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(SimilarityRatio, ExamplesCarrySinglePrecisionRounding) {
  const struct {
    std::string_view a, b;
    double ratio;
  } cases[] = {
      {"", "", 1.0},
      {"", "x", 0.0},
      {"same text", "same text", 1.0},
      {"abc", "abd", 0.66666668653488159},      // 4/6
      {"Hello", "hello", 0.80000001192092896},  // 8/10: case counts
      {"caf\u00e9", "cafe", 0.75},              // characters, not bytes
      {"ab", "ba", 0.5},
      {"abcdefghijklmnopqrst", "abcdefghijklmnopqXYZ", 0.85000002384185791},  // 34/40
      {"  a", "a", 0.5},                                                      // nothing is trimmed
      {"\xff", "\xff", 1.0},  // invalid bytes compare as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(similarity_ratio(c.a, c.b), c.ratio) << c.a << " / " << c.b;
    EXPECT_EQ(similarity_ratio(c.b, c.a), c.ratio) << c.b << " / " << c.a;
  }
  EXPECT_GE(similarity_ratio("abcdefghijklmnopqrst", "abcdefghijklmnopqXYZ"), 0.85);
}

TEST(SimilarityRatio, UpperBoundFromLengths) {
  EXPECT_EQ(similarity_from_counts(0, 0), 1.0);
  EXPECT_EQ(similarity_from_counts(17, 40), 0.85000002384185791);
  // The best a 3- and a 7-character text can reach.
  EXPECT_EQ(similarity_from_counts(3, 10), static_cast<double>(6.0f / 10.0f));
}

}  // namespace
}  // namespace velmora
