// UTF-8 and Unicode helpers. A character is a Unicode scalar value; whitespace is
// the White_Space property; case mapping is ICU's full mapping in the root locale
// (never the process locale, which the desktop toolkit changes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

bool is_valid_utf8(std::string_view bytes);

// Invalid byte sequences become U+FFFD, one per maximal invalid subpart.
std::u32string decode_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view chars);

// `text` without the characters for which `drop` holds; invalid UTF-8 becomes U+FFFD.
template <typename Predicate>
std::string drop_characters_if(std::string_view text, Predicate drop) {
  std::string out;
  out.reserve(text.size());
  for (const char32_t c : decode_utf8(text)) {
    if (!drop(c)) append_utf8(out, c);
  }
  return out;
}

// The C0 and C1 control characters, DEL included, except tab and line feed.
constexpr bool is_stripped_control(char32_t c) {
  return c != U'\t' && c != U'\n' && (c < 0x20 || (c >= 0x7f && c <= 0x9f));
}
// Text that is pasted where the user types, without those controls: a
// terminal acts on an escape sequence, a NUL cuts a field short, a carriage
// return or a backspace changes what the field holds. Invalid UTF-8 becomes
// U+FFFD.
inline std::string strip_control_characters(std::string_view text) {
  return drop_characters_if(text, is_stripped_control);
}

// Number of characters in valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// Nd, Nl or No.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);
// The 32 printable ASCII characters that are neither letters, digits nor space.
bool is_ascii_punctuation(char32_t c);

std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);
// Splits on runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode case mappings (one character may become several), root locale.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::u32string to_lower(char32_t c);
std::u32string to_upper(char32_t c);

// ASCII-only case mapping; other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
// The value of a hexadecimal digit in either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace velmora
