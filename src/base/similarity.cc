/*
 * Scores two texts as twice the length of a longest common subsequence of their code points, found
 * by the Myers routine, over their combined length.
 */
#include "base/similarity.h"

#include <span>
#include <string>

#include "base/myers.h"
#include "base/text.h"

namespace velmora {

double similarity_from_counts(std::size_t common, std::size_t total) {
  // Zero total means both texts are empty; they count as identical, which also keeps the division
  // off zero.
  if (total == 0) return 1.0;
  // Single precision on purpose: callers' thresholds were set against it.
  const float doubled = static_cast<float>(common) * 2.0f;
  // Example: 3 common characters in texts of 4 and 6 give 6 / 10 = 0.6, computed as float and then
  // widened.
  return static_cast<double>(doubled / static_cast<float>(total));
}

double similarity_ratio(std::u32string_view a, std::u32string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  const std::size_t common = myers_lcs_length(std::span<const char32_t>(a.data(), a.size()),
                                              std::span<const char32_t>(b.data(), b.size()));
  return similarity_from_counts(common, a.size() + b.size());
}

double similarity_ratio(std::string_view a, std::string_view b) {
  return similarity_ratio(decode_utf8(a), decode_utf8(b));
}

}  // namespace velmora
