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

// A stop hands the blocks on: read where they lie, and a moved-from store is empty.
TEST(SampleChunks, RangesAcrossBlockEdgesAndMoves) {
  constexpr std::size_t kBlock = SampleChunks::kChunkSamples;
  std::vector<float> source(2 * kBlock + 9);
  std::iota(source.begin(), source.end(), 0.0f);
  SampleChunks chunks;
  chunks.append(source);
  EXPECT_TRUE(chunks == source);
  EXPECT_FALSE(chunks == std::span<const float>(source).first(source.size() - 1));
  EXPECT_EQ(chunks[kBlock + 3], source[kBlock + 3]);
  std::vector<float> scratch;
  const struct {
    std::size_t start, count;
  } ranges[] = {{0, 5}, {kBlock - 2, 4}, {kBlock - 1, kBlock + 2}, {2 * kBlock, 9}, {7, 0}};
  for (const auto& r : ranges) {
    const auto got = chunks.range(r.start, r.count, scratch);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin() + static_cast<std::ptrdiff_t>(r.start),
                           source.begin() + static_cast<std::ptrdiff_t>(r.start + r.count)))
        << r.start << "+" << r.count;
  }
  SampleChunks taken = std::move(chunks);
  EXPECT_TRUE(taken == source);
  EXPECT_TRUE(chunks.empty());  // NOLINT(bugprone-use-after-move): emptied on purpose
}

// A reader on another thread gets the blocks without a copy: what it was
// handed stays as it was while the store appends, is cleared or is moved.
TEST(SampleChunks, AViewStaysAsTakenWhileTheStoreGoesOn) {
  constexpr std::size_t kBlock = SampleChunks::kChunkSamples;
  std::vector<float> source(2 * kBlock + 100);
  std::iota(source.begin(), source.end(), 0.0f);
  SampleChunks chunks;
  chunks.append(std::span<const float>(source).first(kBlock + 10));
  const SampleView view = chunks.view();
  chunks.append(std::span<const float>(source).subspan(kBlock + 10));
  EXPECT_TRUE(view == std::span<const float>(source).first(kBlock + 10));
  EXPECT_TRUE(chunks.view() == source);
  SampleChunks moved = std::move(chunks);
  moved.clear();
  EXPECT_EQ(view.size(), kBlock + 10);
  EXPECT_EQ(view[kBlock + 9], source[kBlock + 9]);
  EXPECT_EQ(view.copy_from(kBlock),
            std::vector<float>(source.begin() + kBlock, source.begin() + kBlock + 10));
}

}  // namespace
}  // namespace velmora
