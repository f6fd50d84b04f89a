/*
 * JSON helpers: compact dumping, describing a value for error texts, and typed reads that return
 * Result. Kind errors read "invalid type: <what was met>, expected <what>". JsonFieldReader wraps
 * a value that of() has confirmed is an object; its required reads fail with "missing field" when
 * a key is absent, while its optional reads treat absent and null alike as none.
 */
#include "base/json.h"

#include <limits>

namespace velmora {

std::string json_dump(const Json& value) {
  // Compact output, no ASCII escaping, and invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string describe_json_value(const Json& value, JsonDetail detail) {
  // kind gives forms such as "an integer"; value shows the value, as in "integer `5`".
  const bool shown = detail == JsonDetail::value;
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      if (!shown) return "a boolean";
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      if (!shown) return "an integer";
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      if (!shown) return "an integer";
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      if (!shown) return "a floating point number";
      // Keep a decimal point so 1.0 reads as the float it was.
      auto text = fmt::format("{}", value.get<double>());
      // Example: 1.0 formats as "1" and becomes "1.0"; "1e+20" already has an "e", and the "n"
      // covers nan and inf.
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case Json::value_t::string:
      if (!shown) return "a string";
      return "string " + json_dump(value);
    case Json::value_t::array:
    case Json::value_t::binary:
      // Binary values are described as sequences too.
      return shown ? "sequence" : "a sequence";
    case Json::value_t::object:
      return shown ? "map" : "a map";
    // A discarded value falls through to the unknown text.
    case Json::value_t::discarded:
      break;
  }
  return shown ? "unknown" : "an unknown value";
}

Error invalid_type(const Json& met, std::string_view expected) {
  return fail("invalid type: {}, expected {}", describe_json_value(met), expected);
}

Error missing_field(std::string_view key) { return fail("missing field `{}`", key); }
Error duplicate_field(std::string_view key) { return fail("duplicate field `{}`", key); }

Result<std::string> json_as_string(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<bool> json_as_bool(const Json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

Result<std::int64_t> json_as_i64(const Json& value) {
  // is_number_integer is also true for unsigned values, so they are excluded here and
  // range-checked below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value: integer `{}`, expected i64", u);
    return static_cast<std::int64_t>(u);
  }
  return invalid_type(value, "i64");
}

Result<std::uint32_t> json_as_u32(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max())
      return fail("invalid value: integer `{}`, expected u32", u);
    return static_cast<std::uint32_t>(u);
  }
  // A negative integer fails showing its value; floats and other kinds fail as a type.
  if (value.is_number_integer())
    return fail("invalid value: integer `{}`, expected u32", value.get<std::int64_t>());
  return invalid_type(value, "u32");
}

Result<double> json_as_f64(const Json& value) {
  // Any number is accepted, integers included, and converted to double.
  if (!value.is_number()) return invalid_type(value, "f64");
  return value.get<double>();
}

Result<JsonFieldReader> JsonFieldReader::of(const Json& value, std::string_view struct_name) {
  // Refuses anything but an object, naming struct_name as what was expected.
  if (!value.is_object()) return invalid_type(value, struct_name);
  return JsonFieldReader(value);
}

const Json* JsonFieldReader::find(std::string_view key) const {
  const auto it = m_object->find(key);
  // The pointer points into the object the reader wraps.
  return it == m_object->end() ? nullptr : &*it;
}

bool JsonFieldReader::has(std::string_view key) const { return find(key) != nullptr; }

namespace {

template <typename T, typename Read>
Result<T> required(const Json* value, std::string_view key, Read read) {
  // A present null still goes to read, so json_as_string gives "invalid type: null, expected a
  // string".
  if (value == nullptr) return missing_field(key);
  return read(*value);
}

template <typename T, typename Read>
Result<std::optional<T>> optional(const Json* value, Read read) {
  // Absent and null both give none; a present value of the wrong kind still fails.
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  VELMORA_ASSIGN_OR_RETURN(auto read_value, read(*value));
  return std::optional<T>{std::move(read_value)};
}

}  // namespace

Result<std::string> JsonFieldReader::string(std::string_view key) const {
  return required<std::string>(find(key), key, json_as_string);
}
Result<bool> JsonFieldReader::boolean(std::string_view key) const {
  return required<bool>(find(key), key, json_as_bool);
}
Result<std::int64_t> JsonFieldReader::i64(std::string_view key) const {
  return required<std::int64_t>(find(key), key, json_as_i64);
}
Result<std::uint32_t> JsonFieldReader::u32(std::string_view key) const {
  return required<std::uint32_t>(find(key), key, json_as_u32);
}
Result<double> JsonFieldReader::f64(std::string_view key) const {
  return required<double>(find(key), key, json_as_f64);
}
Result<std::optional<std::string>> JsonFieldReader::optional_string(std::string_view key) const {
  return optional<std::string>(find(key), json_as_string);
}
Result<std::optional<bool>> JsonFieldReader::optional_boolean(std::string_view key) const {
  return optional<bool>(find(key), json_as_bool);
}
Result<std::optional<std::int64_t>> JsonFieldReader::optional_i64(std::string_view key) const {
  return optional<std::int64_t>(find(key), json_as_i64);
}

}  // namespace velmora
