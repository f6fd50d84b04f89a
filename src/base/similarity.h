// How much two texts have in common, character by character (Unicode scalar
// values, nothing normalised): 2·M / (n_a + n_b) with M the length of a longest
// common subsequence, computed in single precision and widened to double.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {

double similarity_ratio(std::string_view a, std::string_view b);
double similarity_ratio(std::u32string_view a, std::u32string_view b);

// The ratio that `common` shared characters give two texts of `total`
// characters together (1.0 when both are empty), in the same arithmetic. With
// common = the shorter length it is the best score a pair can reach.
double similarity_from_counts(std::size_t common, std::size_t total);

}  // namespace velmora
