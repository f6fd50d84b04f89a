/*
 * Implements the strict JSON text reader: a cursor `m_pos` moves over `m_text`, and every refusal
 * goes through `refuse`, which turns a count of consumed bytes into a line and column and stores a
 * JsonTextFault next to the returned Error. `read_value` builds the value without recursion,
 * keeping the open containers and the member keys around the cursor in vectors. `skip_value`
 * checks the same grammar but builds nothing. Both share the scalar readers: `read_scalar`,
 * `read_number`, and `read_string` with its escape and UTF-8 helpers. `read_json_text` runs
 * `read_value` and then `read_end`, and packs either the value or the fault.
 */
#include "base/json_text.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace velmora {

namespace {

// Only called after from_chars has failed with result_out_of_range: "1e-400" contains "e-" and so
// reads as underflow, while "1e400" does not and stays an overflow.
bool looks_like_underflow(const char* first, const char* last) {
  // from_chars reports both directions alike; a negative exponent marks underflow.
  for (const char* p = first; p + 1 < last; ++p)
    if ((*p == 'e' || *p == 'E') && p[1] == '-') return true;
  return false;
}

}  // namespace

// Positions count lines from 1 and bytes into the line. A fault found in what
// was read is placed at the last byte read; one found by looking ahead, at the
// byte looked at.
Error JsonTextReader::refuse(std::string_view message, std::size_t consumed, JsonTextFault::Kind kind) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (m_text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // A fault worded "EOF while ..." puts `byte` one past the text, whatever was consumed, while the
  // line and column still come from `consumed`. The current member keys are copied so the fault
  // can say where it happened.
  const bool ended = message.starts_with("EOF while");
  m_fault =
      JsonTextFault{kind, std::string(message), line, column, ended ? m_text.size() + 1 : consumed, m_keys};
  return fail("{} at line {} column {}", message, line, column);
}

// `m_pos` counts the bytes read, so the fault lands on the last byte read.
Error JsonTextReader::refuse_here(std::string_view message, JsonTextFault::Kind kind) {
  return refuse(message, m_pos, kind);
}

// Counts the peeked byte as consumed so the position points at it: in "[1 2]" the cursor rests on
// `2` after the space is skipped, which gives column 4. At the end of the text the count is
// clamped to the size.
Error JsonTextReader::refuse_at_peek(std::string_view message) {
  return refuse(message, std::min(m_text.size(), m_pos + 1), JsonTextFault::Kind::malformed);
}

// Moves `m_pos` past the skipped bytes, which is why this is not const. Only space, tab, LF and CR
// are skipped; any other byte, such as a form feed, ends the skip.
std::optional<char> JsonTextReader::peek_after_whitespace() {
  while (m_pos < m_text.size()) {
    const char c = m_text[m_pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++m_pos;
  }
  return std::nullopt;
}

std::optional<char> JsonTextReader::peek() const {
  if (m_pos < m_text.size()) return m_text[m_pos];
  return std::nullopt;
}

// While `first` is set, an item may follow without a comma, and `close` at once ends an empty
// container; after that, a comma must come before each further item. A `close` right after a comma
// is a trailing comma. A stray comma seen while `first` is set is left unread, for the caller's
// value or key reader to refuse.
Result<bool> JsonTextReader::next_in(char close, bool& first) {
  const bool list = close == ']';
  auto c = peek_after_whitespace();
  if (!c) return refuse_at_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
  if (*c == close) {
    ++m_pos;
    return false;
  }
  if (*c == ',' && !first) {
    ++m_pos;
    c = peek_after_whitespace();
  } else if (first) {
    first = false;
  } else {
    return refuse_at_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
  }
  if (!c) return refuse_at_peek("EOF while parsing a value");
  if (*c == close) return refuse_at_peek("trailing comma");
  return true;
}

Result<bool> JsonTextReader::next_key(bool& first, std::string& key) {
  VELMORA_ASSIGN_OR_RETURN(const bool more, next_in('}', first));
  if (!more) return false;
  // `next_in` returns true only after peeking a byte, so `m_pos` rests on that byte and the index
  // is in range.
  if (m_text[m_pos] != '"') return refuse_at_peek("key must be a string");
  ++m_pos;
  // `key` is reused across members, and `read_string` only appends.
  key.clear();
  VELMORA_TRY(read_string(&key));
  return true;
}

Result<bool> JsonTextReader::next_element(bool& first) { return next_in(']', first); }

Result<void> JsonTextReader::read_colon() {
  const auto c = peek_after_whitespace();
  if (!c) return refuse_at_peek("EOF while parsing an object");
  if (*c != ':') return refuse_at_peek("expected `:`");
  ++m_pos;
  return success();
}

Result<void> JsonTextReader::read_end() {
  if (peek_after_whitespace()) return refuse_at_peek("trailing characters");
  return success();
}

// Each pass of the outer loop reads one value; the inner loop then closes finished containers and
// stops once the cursor is before another element or member value. `m_keys` follows the member
// being read in each open object, so faults and `first_repeat` can name the path.
Result<Json> JsonTextReader::read_value(RepeatedKeys repeated, std::vector<std::string>* first_repeat) {
  struct Open {
    Json* container;
    bool first = true;
    bool has_key = false;  // m_keys ends with this object's current member
  };
  Json root;
  // The open containers, outermost first. Only the last value of each can be
  // open, so the pointers stay valid while values are added.
  std::vector<Open> open;
  std::string key;
  m_keys.clear();
  // Puts a value into the innermost open container: under the key last pushed to `m_keys` for an
  // object, or at the end for an array. Assigning through the key replaces an earlier value, which
  // is how RepeatedKeys::noted keeps the last of a repeated key.
  const auto place = [&](Json&& value) -> Json* {
    if (open.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& parent = *open.back().container;
    if (parent.is_object()) return &(parent[m_keys.back()] = std::move(value));
    parent.push_back(std::move(value));
    return &parent.back();
  };
  for (;;) {
    // A value is expected here.
    const auto c = peek_after_whitespace();
    if (!c) return refuse_at_peek("EOF while parsing a value");
    if (*c == '{' || *c == '[') {
      ++m_pos;
      // The new empty container is placed in its parent first and then opened, so later values go
      // straight into the tree.
      open.push_back(Open{place(*c == '{' ? Json::object() : Json::array())});
    } else {
      VELMORA_ASSIGN_OR_RETURN(auto scalar, read_scalar());
      place(std::move(scalar));
    }
    // Close containers until one goes on with another value.
    for (;;) {
      // Once no container is open, the root is complete; any trailing text is left for `read_end`.
      if (open.empty()) return root;
      Open& top = open.back();
      if (top.container->is_array()) {
        VELMORA_ASSIGN_OR_RETURN(const bool more, next_element(top.first));
        if (more) break;
        open.pop_back();
        continue;
      }
      // The member whose value just ended leaves the key path before the next key is read.
      if (top.has_key) {
        m_keys.pop_back();
        top.has_key = false;
      }
      VELMORA_ASSIGN_OR_RETURN(const bool more, next_key(top.first, key));
      if (!more) {
        open.pop_back();
        continue;
      }
      // Under refused_at_top_level only the outermost open container is checked, and that is the
      // root object. An object inside a top-level array sits at `open.size()` 2 and is not
      // checked.
      const bool checked = repeated != RepeatedKeys::refused_at_top_level || open.size() == 1;
      if (checked && top.container->contains(key)) {
        if (repeated != RepeatedKeys::noted) {
          // The refusal lands on the repeated key's closing quote. The key is appended to the
          // copied path, so `fault.keys` ends with it while `m_keys` stays unchanged.
          Error refused = refuse_here(duplicate_field(key).message, JsonTextFault::Kind::repeated_key);
          m_fault.keys.push_back(key);
          return refused;
        }
        // Only the first repeat is kept, because once set, `first_repeat` is never empty again.
        // Example: {"a":{"b":1,"b":2}} gives ["a","b"] and the value {"a":{"b":2}}.
        if (first_repeat && first_repeat->empty()) {
          *first_repeat = m_keys;
          first_repeat->push_back(key);
        }
      }
      m_keys.push_back(key);
      top.has_key = true;
      // The colon is read after the key joins the path, so a missing colon also names that key.
      VELMORA_TRY(read_colon());
      break;
    }
  }
}

Result<Json> JsonTextReader::read_scalar() {
  const auto c = peek_after_whitespace();
  if (!c) return refuse_at_peek("EOF while parsing a value");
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
    // `m_pos` stays on the bracket; nothing of the container is read.
    case '[':
      return Json::array();
    case '{':
      return Json::object();
    default:
      if (*c == '-' || (*c >= '0' && *c <= '9')) return read_number(true);
      return refuse_at_peek("expected value");
  }
}

// Each byte is consumed before it is compared, so `refuse_here` points at the first wrong byte:
// "nil" fails at the `i`.
Result<void> JsonTextReader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (m_pos >= m_text.size()) return refuse_here("EOF while parsing a value");
    if (m_text[m_pos++] != expected) return refuse_here("expected ident");
  }
  return success();
}

// Checks the number's form and, for `value`, gives it: whole numbers that fit
// 64 bits as integers, everything else (fraction, exponent, too large) as a
// floating-point value.
Result<Json> JsonTextReader::read_number(bool want_value) {
  const std::size_t start = m_pos;
  const bool negative = m_text[m_pos] == '-';
  if (negative) ++m_pos;
  if (m_pos >= m_text.size()) return refuse_here("EOF while parsing a value");
  const char lead = m_text[m_pos++];
  if (lead < '0' || lead > '9') return refuse_here("invalid number");
  // A leading zero may only stand alone: "0" and "0.5" pass, but "01" is refused at the `1`.
  if (lead == '0') {
    const auto next = peek();
    if (next && *next >= '0' && *next <= '9') return refuse_at_peek("invalid number");
  } else {
    skip_digits();
  }
  bool is_float = false;
  // A fraction needs at least one digit, so "1." and "1.e5" are refused.
  if (peek() == '.') {
    is_float = true;
    ++m_pos;
    const auto next = peek();
    if (!next) return refuse_at_peek("EOF while parsing a value");
    if (*next < '0' || *next > '9') return refuse_at_peek("invalid number");
    skip_digits();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    ++m_pos;
    // The sign is optional, and at least one digit must follow: "1e" and "1e+" end too early, and
    // "1ex" is an invalid number.
    if (peek() == '+' || peek() == '-') ++m_pos;
    if (m_pos >= m_text.size()) return refuse_here("EOF while parsing a value");
    const char digit = m_text[m_pos++];
    if (digit < '0' || digit > '9') return refuse_here("invalid number");
    skip_digits();
  }
  // `skip_value` only needs the form checked, so nothing is converted.
  if (!want_value) return Json();
  const char* first = m_text.data() + start;
  const char* last = m_text.data() + m_pos;
  if (!is_float) {
    // Non-negative whole numbers are read as unsigned, so 18446744073709551615 stays an integer.
    // One more than that, or anything below -9223372036854775808, fails to convert and falls
    // through to double.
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
  // "1e-400" becomes 0.0 and "-1e-400" becomes -0.0, while "1e400" is refused.
  if (parsed.ec == std::errc::result_out_of_range && looks_like_underflow(first, last))
    return Json(negative ? -0.0 : 0.0);  // too small reads as zero; only too large is refused
  if (parsed.ec != std::errc())
    return refuse_here("number out of range", JsonTextFault::Kind::number_out_of_range);
  return Json(d);
}

void JsonTextReader::skip_digits() {
  while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
}

Result<char32_t> JsonTextReader::read_hex4() {
  // Short text moves the cursor to its end before refusing, so line and column name the last byte,
  // and the EOF wording makes `byte` the size + 1.
  if (m_text.size() - m_pos < 4) {
    m_pos = m_text.size();
    return refuse_here("EOF while parsing a string");
  }
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // A negative result marks a byte that is not a hex digit; it was already consumed, so the
    // fault lands on it.
    const int digit = hex_digit_value(m_text[m_pos++]);
    if (digit < 0) return refuse_here("invalid escape");
    // The digits build the code unit high first: "00e9" gives 0xE9.
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

// After the opening quote. Decodes into `out` when given; either way checks
// escapes, control characters and UTF-8.
Result<void> JsonTextReader::read_string(std::string* out) {
  for (;;) {
    if (m_pos >= m_text.size()) return refuse_here("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(m_text[m_pos++]);
    if (c == '"') return success();
    if (c < 0x20) return refuse_here("control character (\\u0000-\\u001F) found while parsing a string");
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

Result<void> JsonTextReader::read_escape(std::string* out) {
  if (m_pos >= m_text.size()) return refuse_here("EOF while parsing a string");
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
      // A low surrogate is accepted only as the second half of a pair.
      if (code >= 0xDC00 && code <= 0xDFFF) return refuse_here("invalid unicode code point");
      if (code >= 0xD800 && code <= 0xDBFF) {
        if (m_text.substr(m_pos, 2) != "\\u") return refuse_here("lone leading surrogate in hex escape");
        m_pos += 2;
        VELMORA_ASSIGN_OR_RETURN(auto low, read_hex4());
        if (low < 0xDC00 || low > 0xDFFF) return refuse_here("lone leading surrogate in hex escape");
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, code);
      return success();
    }
    default:
      return refuse_here("invalid escape");
  }
  if (out) out->push_back(plain);
  return success();
}

// A multi-byte UTF-8 sequence whose lead byte was just read.
Result<void> JsonTextReader::read_utf8_tail(unsigned char lead, std::string* out) {
  int extra = 0;
  char32_t code = 0;
  // C0 and C1 could only start overlong two-byte forms, so they are left out; F5 and above and
  // lone continuation bytes 80–BF fall to the refusal.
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
    return refuse_here("invalid unicode code point");
  }
  // Marks the lead byte so that the whole sequence can be copied unchanged.
  const std::size_t start = m_pos - 1;
  for (int i = 0; i < extra; ++i) {
    if (m_pos >= m_text.size()) return refuse_here("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(m_text[m_pos]);
    // A byte is consumed only once it proves to be a continuation, so a fault here points at the
    // byte before it.
    if ((b & 0xC0) != 0x80) return refuse_here("invalid unicode code point");
    ++m_pos;
    code = (code << 6) | (b & 0x3F);
  }
  // E2 82 AC builds 0x20AC and passes. E0 80 80 builds 0, below 0x800, and is overlong. ED A0 80
  // builds 0xD800, a surrogate. F4 90 80 80 builds 0x110000, which is above the last code point.
  const bool overlong = (extra == 2 && code < 0x800) || (extra == 3 && code < 0x10000);
  if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    return refuse_here("invalid unicode code point");
  // The bytes are already valid UTF-8, so they are copied as they are rather than encoded again.
  if (out) out->append(m_text.substr(start, m_pos - start));
  return success();
}

// Skips one well-formed value of any depth. The open containers live on a heap
// stack, so depth costs memory, never the call stack.
Result<void> JsonTextReader::skip_value() {
  // Holds the closing byte that each open container expects. No keys are tracked and repeated keys
  // go unchecked, since nothing is built.
  std::vector<char> open;
  for (;;) {
    // A value is expected here.
    const auto c = peek_after_whitespace();
    if (!c) return refuse_at_peek("EOF while parsing a value");
    if (*c == '[' || *c == '{') {
      const char close = *c == '[' ? ']' : '}';
      ++m_pos;
      const auto next = peek_after_whitespace();
      if (!next)
        return refuse_at_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      // An empty container is a whole value at once. Otherwise the container is opened and, for an
      // object, its first key and colon are read before the loop reads the member's value.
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
      return refuse_at_peek("expected value");
    }
    // A value ended: close containers until one goes on with a comma.
    for (;;) {
      if (open.empty()) return success();
      const char close = open.back();
      const auto next = peek_after_whitespace();
      if (!next)
        return refuse_at_peek(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*next == close) {
        ++m_pos;
        open.pop_back();
        continue;
      }
      if (*next != ',') return refuse_at_peek(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
      ++m_pos;
      // At the end of the text the comparison is false; the missing value is then refused as EOF
      // on the next pass.
      if (peek_after_whitespace() == close) return refuse_at_peek("trailing comma");
      if (close == '}') VELMORA_TRY(skip_member_key());
      break;
    }
  }
}

Result<void> JsonTextReader::skip_member_key() {
  const auto c = peek_after_whitespace();
  if (!c) return refuse_at_peek("EOF while parsing an object");
  if (*c != '"') return refuse_at_peek("key must be a string");
  ++m_pos;
  // The key is checked but not decoded, since nothing keeps it.
  VELMORA_TRY(read_string(nullptr));
  return read_colon();
}

JsonTextRead read_json_text(std::string_view text, RepeatedKeys repeated) {
  JsonTextReader reader(text);
  JsonTextRead read;
  auto value = reader.read_value(repeated, &read.first_repeat);
  // `read_end` runs only when a value was read. Either refusal leaves its details in `fault()`,
  // which is copied while `value` stays null. `first_repeat` is filled during reading, so it is
  // kept even when a fault follows.
  if (value && reader.read_end()) {
    read.value = std::move(*value);
    return read;
  }
  read.fault = reader.fault();
  return read;
}

Result<Json> parse_strict_json(std::string_view text) {
  JsonTextRead read = read_json_text(text, RepeatedKeys::refused);
  if (read.fault) return Error{std::move(read.fault->message)};
  return std::move(read.value);
}

}  // namespace velmora
