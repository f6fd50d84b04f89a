/*
 * Form-encodes OAuth values byte by byte, and decodes redirect query values, passing the decoded
 * bytes through UTF-8 repair.
 */
#include "auth/form_encoding.h"

#include "base/text.h"

namespace velmora {
namespace {

bool is_unreserved(unsigned char c) {
  return is_ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Anything outside this set, including '~' and bytes above 127, is percent-encoded: "a b/"
    // becomes "a+b%2F".
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> encode_query_pairs(const std::vector<QueryPair>& pairs) {
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) out.push_back(key + "=" + form_encode(value));
  return out;
}

std::string join_query_pairs(const std::vector<QueryPair>& pairs) {
  std::string out;
  // The '&' goes only between pieces, so an empty list gives an empty string.
  for (const auto& piece : encode_query_pairs(pairs)) {
    if (!out.empty()) out += '&';
    out += piece;
  }
  return out;
}

std::string form_decode(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_digit_value(value[i + 1]) >= 0 &&
               hex_digit_value(value[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(value[i + 1]) * 16 + hex_digit_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace velmora
