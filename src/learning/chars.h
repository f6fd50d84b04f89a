// Walking UTF-8 text one character at a time, for the learning steps that work
// on character positions of the text itself.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::learning {

struct Char {
  char32_t code;
  std::size_t size;  // bytes
};

// The character that starts at byte `i` of valid UTF-8 text.
inline Char char_at(std::string_view text, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F);
  };
  if (b0 >= 0xF0 && i + 3 < text.size())
    return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  if (b0 >= 0xE0 && i + 2 < text.size())
    return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  if (b0 >= 0xC0 && i + 1 < text.size()) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  return {U'\uFFFD', 1};
}

// Start of the character that ends at byte `end` (> 0) of valid UTF-8 text.
inline std::size_t char_start_before(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace velmora::learning
