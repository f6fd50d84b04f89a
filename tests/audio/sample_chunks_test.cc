#include "audio/sample_chunks.h"

#include <gtest/gtest.h>

#include <numeric>

namespace velmora {
namespace {

// Appends that start, end and cross block edges keep every sample in order.
TEST(SampleChunks, KeepsEverySampleAcrossBlockEdges) {
  constexpr std::size_t kBlock = SampleChunks::kChunkSamples;
  std::vector<float> source(3 * kBlock + 17);
  std::iota(source.begin(), source.end(), 0.0f);
  const std::size_t pieces[] = {1, kBlock - 1, kBlock, 5, kBlock + 3, 0, 7};
  SampleChunks chunks;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    chunks.append(std::span<const float>(source).subspan(at, piece));
    at += piece;
    ASSERT_EQ(chunks.size(), at);
  }
  const std::vector<float> stored(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(at));
  for (std::size_t start :
       {std::size_t{0}, std::size_t{1}, kBlock - 1, kBlock, 2 * kBlock + 2, at - 1, at, at + 5}) {
    const auto copy = chunks.copy_from(start);
    const std::vector<float> expected(stored.begin() + static_cast<std::ptrdiff_t>(std::min(start, at)),
                                      stored.end());
    EXPECT_EQ(copy, expected) << "from " << start;
  }
  EXPECT_EQ(chunks.take_all(), stored);
  EXPECT_TRUE(chunks.empty());
  EXPECT_TRUE(chunks.take_all().empty());
}

}  // namespace
}  // namespace velmora
