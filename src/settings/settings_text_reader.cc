// The strict reader of config.json text. A general JSON parser would keep one of
// two duplicate keys, skip a byte-order mark and word its own messages, so the
// record is read straight from the text: every refusal names the first fault in
// text order and where reading stopped. Values of unknown keys are skipped
// without recursion, so nesting depth costs heap, never stack.
#include <bitset>
#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"
#include "settings/settings_json.h"

namespace velmora {
namespace {

class TextReader {
 public:
  explicit TextReader(std::string_view text) : m_text(text) {}

  Result<SettingsText> read_document() {
    SettingsText out;
    out.settings = default_settings();
    const auto c = peek_after_whitespace();
    if (!c) return error_at_peek("EOF while parsing a value");
    if (*c == '{') {
      ++m_pos;
      out.is_object = true;
      VELMORA_TRY(read_object(out));
    } else if (*c == '[') {
      ++m_pos;
      VELMORA_TRY(read_array(out.settings));
    } else {
      VELMORA_ASSIGN_OR_RETURN(auto value, read_scalar());
      return error_here(invalid_type(value, "struct Settings").message);
    }
    if (peek_after_whitespace()) return error_at_peek("trailing characters");
    return out;
  }

 private:
  // Positions count lines from 1 and bytes into the line. A fault found in what
  // was read is placed at the last byte read; one found by looking ahead, at the
  // byte looked at.
  Error error_at(std::string_view message, std::size_t consumed) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
      if (m_text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return fail("{} at line {} column {}", message, line, column);
  }
  Error error_here(std::string_view message) const { return error_at(message, m_pos); }
  Error error_at_peek(std::string_view message) const {
    return error_at(message, std::min(m_text.size(), m_pos + 1));
  }

  std::optional<char> peek_after_whitespace() {
    while (m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
      ++m_pos;
    }
    return std::nullopt;
  }
  std::optional<char> peek() const {
    if (m_pos < m_text.size()) return m_text[m_pos];
    return std::nullopt;
  }

  Result<void> read_object(SettingsText& out) {
    std::bitset<kSettingsFieldCount> given;
    bool first = true;
    for (;;) {
      auto c = peek_after_whitespace();
      if (!c) return error_at_peek("EOF while parsing an object");
      if (*c == '}') {
        ++m_pos;
        return success();
      }
      if (*c == ',' && !first) {
        ++m_pos;
        c = peek_after_whitespace();
      } else if (first) {
        first = false;
      } else {
        return error_at_peek("expected `,` or `}`");
      }
      if (!c) return error_at_peek("EOF while parsing a value");
      if (*c == '}') return error_at_peek("trailing comma");
      if (*c != '"') return error_at_peek("key must be a string");
      ++m_pos;
      std::string key;
      VELMORA_TRY(read_string(&key));
      const auto index = settings_field_index(key);
      out.object_keys.push_back(std::move(key));
      if (index && given[*index]) return error_here(duplicate_field(settings_fields()[*index].key).message);
      VELMORA_TRY(read_colon());
      if (!index) {
        VELMORA_TRY(skip_value());
        continue;
      }
      given[*index] = true;
      VELMORA_TRY(read_field(out.settings, *index));
    }
  }

  Result<void> read_array(Settings& settings) {
    bool first = true;
    std::size_t index = 0;
    while (index < kSettingsFieldCount) {
      auto c = peek_after_whitespace();
      if (!c) return error_at_peek("EOF while parsing a list");
      if (*c == ']') break;
      if (*c == ',' && !first) {
        ++m_pos;
        c = peek_after_whitespace();
      } else if (first) {
        first = false;
      } else {
        return error_at_peek("expected `,` or `]`");
      }
      if (!c) return error_at_peek("EOF while parsing a value");
      if (*c == ']') return error_at_peek("trailing comma");
      VELMORA_TRY(read_field(settings, index));
      ++index;
    }
    const auto c = peek_after_whitespace();
    if (!c) return error_at_peek("EOF while parsing a list");
    if (*c == ']') {
      ++m_pos;
      return success();
    }
    if (*c == ',') {
      ++m_pos;
      if (peek_after_whitespace() == ']') return error_at_peek("trailing comma");
    }
    return error_at_peek("trailing characters");
  }

  Result<void> read_colon() {
    const auto c = peek_after_whitespace();
    if (!c) return error_at_peek("EOF while parsing an object");
    if (*c != ':') return error_at_peek("expected `:`");
    ++m_pos;
    return success();
  }

  Result<void> read_field(Settings& settings, std::size_t index) {
    VELMORA_ASSIGN_OR_RETURN(auto value, read_scalar());
    auto assigned = assign_settings_field(settings, index, value);
    if (!assigned) return error_here(assigned.error());
    return success();
  }

  // A value whose kind is checked by the caller. Arrays and objects are left
  // unread (the field refuses them anyway) and stand as empty ones.
  Result<Json> read_scalar() {
    const auto c = peek_after_whitespace();
    if (!c) return error_at_peek("EOF while parsing a value");
    switch (*c) {
      case 'n':
        ++m_pos;
        VELMORA_TRY(read_ident("ull"));
        return Json(nullptr);
      case 't':
        ++m_pos;
        VELMORA_TRY(read_ident("rue"));
        return Json(true);
      case 'f':
        ++m_pos;
        VELMORA_TRY(read_ident("alse"));
        return Json(false);
      case '"': {
        ++m_pos;
        std::string text;
        VELMORA_TRY(read_string(&text));
        return Json(std::move(text));
      }
      case '[':
        return Json::array();
      case '{':
        return Json::object();
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) return read_number();
        return error_at_peek("expected value");
    }
  }

  Result<void> read_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (m_pos >= m_text.size()) return error_here("EOF while parsing a value");
      if (m_text[m_pos++] != expected) return error_here("expected ident");
    }
    return success();
  }

  // Checks the number's form and, for `value`, gives it: whole numbers that fit
  // 64 bits as integers, everything else (fraction, exponent, too large) as a
  // floating-point value.
  Result<Json> read_number(bool want_value = true) {
    const std::size_t start = m_pos;
    const bool negative = m_text[m_pos] == '-';
    if (negative) ++m_pos;
    if (m_pos >= m_text.size()) return error_here("EOF while parsing a value");
    const char lead = m_text[m_pos++];
    if (lead < '0' || lead > '9') return error_here("invalid number");
    if (lead == '0') {
      const auto next = peek();
      if (next && *next >= '0' && *next <= '9') return error_at_peek("invalid number");
    } else {
      skip_digits();
    }
    bool is_float = false;
    if (peek() == '.') {
      is_float = true;
      ++m_pos;
      const auto next = peek();
      if (!next) return error_at_peek("EOF while parsing a value");
      if (*next < '0' || *next > '9') return error_at_peek("invalid number");
      skip_digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      is_float = true;
      ++m_pos;
      if (peek() == '+' || peek() == '-') ++m_pos;
      if (m_pos >= m_text.size()) return error_here("EOF while parsing a value");
      const char digit = m_text[m_pos++];
      if (digit < '0' || digit > '9') return error_here("invalid number");
      skip_digits();
    }
    if (!want_value) return Json();
    const char* first = m_text.data() + start;
    const char* last = m_text.data() + m_pos;
    if (!is_float) {
      if (negative) {
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc()) return Json(i);
      } else {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc()) return Json(u);
      }
    }
    double d = 0;
    const auto parsed = std::from_chars(first, last, d);
    if (parsed.ec == std::errc::result_out_of_range && looks_like_underflow(first, last))
      return Json(negative ? -0.0 : 0.0);  // too small reads as zero; only too large is refused
    if (parsed.ec != std::errc()) return error_here("number out of range");
    return Json(d);
  }

  static bool looks_like_underflow(const char* first, const char* last) {
    // from_chars reports both directions alike; a negative exponent marks underflow.
    for (const char* p = first; p + 1 < last; ++p)
      if ((*p == 'e' || *p == 'E') && p[1] == '-') return true;
    return false;
  }

  void skip_digits() {
    while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  Result<char32_t> read_hex4() {
    if (m_text.size() - m_pos < 4) {
      m_pos = m_text.size();
      return error_here("EOF while parsing a string");
    }
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_value(m_text[m_pos++]);
      if (digit < 0) return error_here("invalid escape");
      value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
  }

  // After the opening quote. Decodes into `out` when given; either way checks
  // escapes, control characters and UTF-8.
  Result<void> read_string(std::string* out) {
    for (;;) {
      if (m_pos >= m_text.size()) return error_here("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(m_text[m_pos++]);
      if (c == '"') return success();
      if (c < 0x20) return error_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        VELMORA_TRY(read_escape(out));
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      VELMORA_TRY(read_utf8_tail(c, out));
    }
  }

  Result<void> read_escape(std::string* out) {
    if (m_pos >= m_text.size()) return error_here("EOF while parsing a string");
    const char e = m_text[m_pos++];
    char plain = 0;
    switch (e) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        VELMORA_ASSIGN_OR_RETURN(auto unit, read_hex4());
        char32_t code = unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return error_here("invalid unicode code point");
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (m_text.substr(m_pos, 2) != "\\u") return error_here("lone leading surrogate in hex escape");
          m_pos += 2;
          VELMORA_ASSIGN_OR_RETURN(auto low, read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return error_here("lone leading surrogate in hex escape");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_utf8(*out, code);
        return success();
      }
      default:
        return error_here("invalid escape");
    }
    if (out) out->push_back(plain);
    return success();
  }

  // A multi-byte UTF-8 sequence whose lead byte was just read.
  Result<void> read_utf8_tail(unsigned char lead, std::string* out) {
    int extra = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return error_here("invalid unicode code point");
    }
    const std::size_t start = m_pos - 1;
    for (int i = 0; i < extra; ++i) {
      if (m_pos >= m_text.size()) return error_here("EOF while parsing a string");
      const auto b = static_cast<unsigned char>(m_text[m_pos]);
      if ((b & 0xC0) != 0x80) return error_here("invalid unicode code point");
      ++m_pos;
      code = (code << 6) | (b & 0x3F);
    }
    const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return error_here("invalid unicode code point");
    if (out) out->append(m_text.substr(start, m_pos - start));
    return success();
  }

  // Skips one well-formed value of any depth. The open containers live on a heap
  // stack, so depth costs memory, never the call stack.
  Result<void> skip_value() {
    std::vector<char> open;
    for (;;) {
      // A value is expected here.
      const auto c = peek_after_whitespace();
      if (!c) return error_at_peek("EOF while parsing a value");
      if (*c == '[' || *c == '{') {
        const char close = *c == '[' ? ']' : '}';
        ++m_pos;
        const auto next = peek_after_whitespace();
        if (!next)
          return error_at_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (*next == close) {
          ++m_pos;
        } else {
          open.push_back(close);
          if (close == '}') VELMORA_TRY(skip_member_key());
          continue;
        }
      } else if (*c == '"') {
        ++m_pos;
        VELMORA_TRY(read_string(nullptr));
      } else if (*c == '-' || (*c >= '0' && *c <= '9')) {
        VELMORA_TRY(read_number(false));
      } else if (*c == 'n' || *c == 't' || *c == 'f') {
        ++m_pos;
        VELMORA_TRY(read_ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse"));
      } else {
        return error_at_peek("expected value");
      }
      // A value ended: close containers until one goes on with a comma.
      for (;;) {
        if (open.empty()) return success();
        const char close = open.back();
        const auto next = peek_after_whitespace();
        if (!next)
          return error_at_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (*next == close) {
          ++m_pos;
          open.pop_back();
          continue;
        }
        if (*next != ',') return error_at_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        ++m_pos;
        if (peek_after_whitespace() == close) return error_at_peek("trailing comma");
        if (close == '}') VELMORA_TRY(skip_member_key());
        break;
      }
    }
  }

  Result<void> skip_member_key() {
    const auto c = peek_after_whitespace();
    if (!c) return error_at_peek("EOF while parsing an object");
    if (*c != '"') return error_at_peek("key must be a string");
    ++m_pos;
    VELMORA_TRY(read_string(nullptr));
    return read_colon();
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
};

}  // namespace

Result<SettingsText> read_settings_text(std::string_view text) { return TextReader(text).read_document(); }

}  // namespace velmora
