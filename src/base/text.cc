/*
 * UTF-8 helpers built on ICU: validation and decoding step through the bytes with ICU's U8_NEXT,
 * turning bad sequences into U+FFFD, while encoding is done by hand. Trimming and splitting walk
 * the text one character at a time, finding each character's byte length and decoding it only to
 * test for white space. Case mapping converts to UTF-16, calls ICU's lower or upper function in
 * the root locale and converts back, falling back to the lossy input on any ICU error.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace velmora {

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Each byte yields at most one character, so the byte count bounds the result's size.
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  // Valid input is copied as it is; only invalid input pays for a decode and a re-encode.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return encode_utf8(decode_utf8(bytes));
}

void append_utf8(std::string& out, char32_t c) {
  // The range picks 1 to 4 bytes; for example U+00E9 is below 0x800 and gives 0xC3 0xA9.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx), so the two bytes of U+00E9 count
  // as one character.
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

// ASCII answers without a trip through ICU: transcripts are mostly ASCII.
bool is_white_space(char32_t c) {
  // ASCII white space is the space plus tab, line feed, vertical tab, form feed and carriage
  // return (0x09 to 0x0D).
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_alpha(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Printable ASCII is 0x21 to 0x7E, 94 characters; removing 62 letters and digits leaves 32.
bool is_ascii_punctuation(char32_t c) { return c > 0x20 && c < 0x7F && !is_ascii_alnum(c); }

namespace {

// Byte length of the character that starts at `i` (valid UTF-8 assumed; a stray
// byte counts as one).
std::size_t char_length_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The lead byte decides the length, and a lone continuation byte counts as one; clamping to the
  // bytes left keeps a sequence cut short at the end in range.
  std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - i);
}

char32_t char_at(std::string_view text, std::size_t i, std::size_t length) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data() + i);
  std::int32_t k = 0;
  UChar32 c;
  // An invalid sequence decodes to U+FFFD, which is not white space, so trimming stops at it.
  U8_NEXT(s, k, static_cast<std::int32_t>(length), c);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Start of the character that ends just before `end`.
std::size_t char_start_before(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && end - i < 4) --i;
  return i;
}

}  // namespace

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto n = char_length_at(text, i);
    if (!is_white_space(char_at(text, i, n))) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto start = char_start_before(text, end);
    if (!is_white_space(char_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  // npos marks being between pieces: a piece starts at the first non-space character and ends at
  // the next white space or the end of the text.
  std::size_t piece_start = std::string_view::npos;
  while (i < text.size()) {
    const auto n = char_length_at(text, i);
    const bool space = is_white_space(char_at(text, i, n));
    if (space && piece_start != std::string_view::npos) {
      pieces.push_back(text.substr(piece_start, i - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = i;
    }
    i += n;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

namespace {

using CaseFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::string map_case(std::string_view text, CaseFn fn) {
  if (text.empty()) return {};
  const std::string valid = utf8_lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t utf16_length = 0;
  // This first call only measures: with no buffer ICU reports the needed UTF-16 length and sets an
  // overflow status, which is cleared before the real conversion.
  u_strFromUTF8(nullptr, 0, &utf16_length, valid.data(), static_cast<std::int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<std::size_t>(utf16_length), u'\0');
  u_strFromUTF8(reinterpret_cast<UChar*>(utf16.data()), utf16_length, nullptr, valid.data(),
                static_cast<std::int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  // Three times the input plus slack covers most full mappings at once; when it does not, ICU
  // reports the needed length and the call is repeated with exactly that size.
  std::u16string mapped(utf16.size() * 3 + 4, u'\0');
  status = U_ZERO_ERROR;
  auto mapped_length = fn(reinterpret_cast<UChar*>(mapped.data()), static_cast<std::int32_t>(mapped.size()),
                          reinterpret_cast<const UChar*>(utf16.data()), utf16_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    mapped.assign(static_cast<std::size_t>(mapped_length), u'\0');
    status = U_ZERO_ERROR;
    mapped_length = fn(reinterpret_cast<UChar*>(mapped.data()), mapped_length,
                       reinterpret_cast<const UChar*>(utf16.data()), utf16_length, "", &status);
  }
  if (U_FAILURE(status)) return valid;

  std::int32_t utf8_length_out = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &utf8_length_out, reinterpret_cast<const UChar*>(mapped.data()), mapped_length,
              &status);
  std::string out(static_cast<std::size_t>(utf8_length_out), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), utf8_length_out, nullptr, reinterpret_cast<const UChar*>(mapped.data()),
              mapped_length, &status);
  return U_FAILURE(status) ? valid : out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, u_strToLower); }
std::string to_upper(std::string_view text) { return map_case(text, u_strToUpper); }

std::u32string to_lower(char32_t c) {
  // A single character goes through the string mapping because a full mapping may yield several
  // characters.
  std::string s;
  append_utf8(s, c);
  return decode_utf8(to_lower(s));
}

std::u32string to_upper(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return decode_utf8(to_upper(s));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Equal only at the same length; bytes compare after folding A-Z to a-z, so other bytes must match
// exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace velmora
