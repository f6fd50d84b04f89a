#include "auth/json_record.h"

#include <algorithm>
#include <set>

namespace velmora {

std::string_view json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "an integer";
    case Json::value_t::number_float:
      return "a floating point number";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
    case Json::value_t::binary:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::discarded:
      break;
  }
  return "an unknown value";
}

Result<Json> parse_json_record(std::string_view text, std::string_view record_name,
                               std::initializer_list<std::string_view> known_keys) {
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  const Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys at depth 1 are the top-level object's own.
    if (event == Json::parse_event_t::key && depth == 1 && !duplicate) {
      std::string key = parsed.get<std::string>();
      if (!seen.insert(key).second) duplicate = std::move(key);
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch_keys);
  } catch (const Json::parse_error& error) {
    return fail("not valid JSON (at byte {})", error.byte);
  } catch (const Json::exception&) {
    return fail("not valid JSON (a number out of range)");
  }
  if (!value.is_object()) return fail("invalid type: {}, expected {}", json_kind(value), record_name);
  if (duplicate) {
    if (std::find(known_keys.begin(), known_keys.end(), *duplicate) != known_keys.end())
      return duplicate_field(*duplicate);
    return fail("duplicate key in {}", record_name);
  }
  return value;
}

Result<std::optional<std::string>> record_optional_text(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("invalid type for `{}`: {}, expected a string", key, json_kind(*it));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace velmora
