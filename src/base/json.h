// JSON values (nlohmann) and the typed field reading that every reader of a
// page's record shares. Refusals are worded "missing field `x`",
// "duplicate field `x`", "invalid type: <what was met>, expected <what fits>" and
// "invalid value: <number>, expected <type>".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string json_dump(const Json& value);
std::string json_dump(const OrderedJson& value);

// How much of the value it met a refusal shows: the value itself, or only its
// kind, for outside values that may be secret (a token reply's).
enum class JsonDetail { value, kind };

// What a refusal says about the value it met. With its value: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"",
// "sequence", "map". Its kind only: "null", "a boolean", "an integer",
// "a floating point number", "a string", "a sequence", "a map".
std::string describe_json_value(const Json& value, JsonDetail detail = JsonDetail::value);

Error invalid_type(const Json& met, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);

// Values read as a given kind.
Result<std::string> json_as_string(const Json& value);
Result<bool> json_as_bool(const Json& value);
Result<std::int64_t> json_as_i64(const Json& value);
Result<std::uint32_t> json_as_u32(const Json& value);
Result<double> json_as_f64(const Json& value);

// Reads the fields of one object: unknown keys are ignored, absent required keys
// are refused, optional keys may be absent or null.
class JsonFieldReader {
 public:
  // Refuses a value that is not an object, naming `struct_name` ("struct SnippetRow").
  static Result<JsonFieldReader> of(const Json& value, std::string_view struct_name);

  bool has(std::string_view key) const;

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::int64_t> i64(std::string_view key) const;
  Result<std::uint32_t> u32(std::string_view key) const;
  Result<double> f64(std::string_view key) const;

  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;

 private:
  explicit JsonFieldReader(const Json& object) : m_object(&object) {}
  const Json* find(std::string_view key) const;

  const Json* m_object;
};

}  // namespace velmora
