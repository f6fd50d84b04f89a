/*
 * Encodes and decodes base64 through one table per alphabet, built at compile time. Encoding packs
 * up to three bytes into 24 bits and writes one digit per 6 bits; decoding shifts in 6 bits per
 * character and writes a byte whenever 8 are collected. The padded alphabet adds "=" and refuses
 * non-zero leftover bits; the URL alphabet does neither.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace velmora {
namespace {

struct Alphabet {
  std::string_view digits;
  // Padded: "=" fills the last group to four characters, and the bits below
  // the last whole byte must be zero, so that one text means one value.
  bool padded;
  std::array<int, 256> values;  // of each byte; -1 outside the alphabet
};

constexpr Alphabet make_alphabet(std::string_view digits, bool padded) {
  Alphabet alphabet{digits, padded, {}};
  // Every byte starts outside the alphabet, then each digit gets its index.
  for (auto& value : alphabet.values) value = -1;
  for (std::size_t i = 0; i < digits.size(); ++i)
    alphabet.values[static_cast<unsigned char>(digits[i])] = static_cast<int>(i);
  return alphabet;
}

constexpr Alphabet kStandard =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
constexpr Alphabet kUrl =
    make_alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);

std::string encode(std::string_view bytes, const Alphabet& alphabet) {
  std::string out;
  // Four characters per started group: exact when padded, an upper bound otherwise.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last group may hold one or two bytes; missing bytes are read as zero.
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j)
      group = (group << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    // n bytes take n + 1 digits.
    for (std::size_t j = 0; j <= n; ++j) out += alphabet.digits[(group >> (18 - 6 * j)) & 0x3F];
    // Example: one trailing byte gives two digits and "==", two give three digits and "=".
    if (alphabet.padded) out.append(3 - n, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const Alphabet& alphabet) {
  if (alphabet.padded) {
    // Padded text must come in whole groups of four.
    if (text.size() % 4 != 0) return std::nullopt;
    // Removes one or two "="; an "=" anywhere else fails the table lookup below, so "A===" is
    // refused.
    if (!text.empty() && text.back() == '=') text.remove_suffix(text[text.size() - 2] == '=' ? 2 : 1);
  }
  // One character in a last group holds 6 bits, too few for a byte, so lengths such as 5 or 9 are
  // refused.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const int value = alphabet.values[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    bit_count += 6;
    // Example: two characters give 12 bits, so one byte and 4 leftover bits.
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  // The leftover bits must be zero when padded; the URL alphabet accepts them non-zero, so two URL
  // texts can give the same bytes.
  if (alphabet.padded && (bits & ((1u << bit_count) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kStandard); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kUrl); }

}  // namespace velmora
