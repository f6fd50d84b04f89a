// Fuzz inputs that carry several texts, separated by NUL bytes.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmora::fuzz {

// At most `max_separators` + 1 parts; the last takes the rest of the input.
inline std::vector<std::string_view> split_at_nul(std::string_view data, std::size_t max_separators) {
  std::vector<std::string_view> parts;
  while (parts.size() < max_separators) {
    const auto nul = data.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(data.substr(0, nul));
    data.remove_prefix(nul + 1);
  }
  parts.push_back(data);
  return parts;
}

}  // namespace velmora::fuzz
