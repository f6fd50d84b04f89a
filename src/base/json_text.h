// The one strict reader of JSON text that comes from outside: config.json, the
// services' replies and the pages' messages. nlohmann's parser keeps one of two
// repeated keys, skips a byte-order mark and words its own faults; this reader
// refuses both, allows only space, tab, CR and LF around the value, and says
// what stopped it and where. Nesting costs heap, never stack.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

struct JsonTextFault {
  enum class Kind { malformed, number_out_of_range, repeated_key };
  Kind kind = Kind::malformed;
  // "expected value", "trailing characters", "duplicate field `a`", ...
  std::string message;
  // Where reading stopped: the line counted from 1 and the bytes into it.
  std::size_t line = 1;
  std::size_t column = 0;
  // The 1-based byte at which the fault was found; the text's size + 1 when
  // the text ended too early.
  std::size_t byte = 0;
  // The keys of the members around the fault, outermost first; for a repeated
  // key it ends with that key.
  std::vector<std::string> keys;
};

enum class RepeatedKeys {
  refused,               // in any object, at any depth
  refused_at_top_level,  // only the keys of the top-level object
  noted,                 // read on, the last one kept; the first repeat is reported
};

struct JsonTextRead {
  Json value;  // null when there is a fault
  std::optional<JsonTextFault> fault;
  // With RepeatedKeys::noted: the keys to the first repeated key, that key
  // last; empty when no key was repeated.
  std::vector<std::string> first_repeat;
};

JsonTextRead read_json_text(std::string_view text, RepeatedKeys repeated);

// One JSON value with repeated keys refused at any depth; the refusal is the
// fault's message alone.
Result<Json> parse_strict_json(std::string_view text);

// A cursor over JSON text, for readers that take their record straight from
// the text (config.json). Every refusal is "<message> at line L column C" and
// leaves the details in fault().
class JsonTextReader {
 public:
  explicit JsonTextReader(std::string_view text) : m_text(text) {}

  // The next byte that is not white space, which stays unread; none at the end.
  std::optional<char> peek_after_whitespace();
  // Reads the byte just peeked.
  void advance() { ++m_pos; }

  // Inside an object, after "{" or a member: reads "}" (false) or the comma
  // and the next key (true). `first` is true for the first call.
  Result<bool> next_key(bool& first, std::string& key);
  // Inside an array, after "[" or an element: reads "]" (false) or the comma
  // before the next element (true), leaving the element unread.
  Result<bool> next_element(bool& first);
  Result<void> read_colon();

  // A scalar value. An array or an object is left unread and stands as an
  // empty one, for a reader that refuses containers anyway.
  Result<Json> read_scalar();
  // Skips one well-formed value of any depth.
  Result<void> skip_value();
  // Reads one whole value. With RepeatedKeys::noted the first repeat goes to
  // `first_repeat`.
  Result<Json> read_value(RepeatedKeys repeated, std::vector<std::string>* first_repeat = nullptr);
  // Only white space is left.
  Result<void> read_end();

  // A refusal placed at the last byte read, or at the byte looked at.
  Error refuse_here(std::string_view message, JsonTextFault::Kind kind = JsonTextFault::Kind::malformed);
  Error refuse_at_peek(std::string_view message);

  const JsonTextFault& fault() const { return m_fault; }

 private:
  Error refuse(std::string_view message, std::size_t consumed, JsonTextFault::Kind kind);
  // After "{" or "[", a member or an element: reads `close` (false) or the
  // comma before the next one (true), which stays unread.
  Result<bool> next_in(char close, bool& first);
  std::optional<char> peek() const;
  Result<void> read_ident(std::string_view rest);
  Result<Json> read_number(bool want_value);
  void skip_digits();
  Result<char32_t> read_hex4();
  Result<void> read_string(std::string* out);
  Result<void> read_escape(std::string* out);
  Result<void> read_utf8_tail(unsigned char lead, std::string* out);
  Result<void> skip_member_key();

  std::string_view m_text;
  std::size_t m_pos = 0;
  JsonTextFault m_fault;
  // The keys of the members being read, for the fault's `keys`.
  std::vector<std::string> m_keys;
};

}  // namespace velmora
