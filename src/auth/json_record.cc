/*
 * Parses JSON records received from outside strictly, refusing top-level duplicate keys and any
 * root that is not an object, and reads optional string fields from them. Error messages carry
 * only value kinds, byte offsets and known field names, never received text.
 */
#include "auth/json_record.h"

#include <algorithm>

#include "base/json_text.h"

namespace velmora {

Result<Json> parse_json_record(std::string_view text, std::string_view record_name,
                               std::initializer_list<std::string_view> known_keys) {
  JsonTextRead read = read_json_text(text, RepeatedKeys::refused_at_top_level);
  if (read.fault) {
    const JsonTextFault& fault = *read.fault;
    switch (fault.kind) {
      case JsonTextFault::Kind::number_out_of_range:
        return fail("not valid JSON (a number out of range)");
      case JsonTextFault::Kind::repeated_key:
        // A repeated key is named only when it is one of the expected fields, so text chosen by
        // the sender never enters the message.
        if (std::find(known_keys.begin(), known_keys.end(), fault.keys.back()) != known_keys.end())
          return duplicate_field(fault.keys.back());
        return fail("duplicate key in {}", record_name);
      case JsonTextFault::Kind::malformed:
        break;
    }
    return fail("not valid JSON (at byte {})", fault.byte);
  }
  if (!read.value.is_object())
    return fail("invalid type: {}, expected {}", describe_json_value(read.value, JsonDetail::kind),
                record_name);
  return std::move(read.value);
}

Result<std::optional<std::string>> record_optional_text(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  // Absent and explicit null both give an empty optional rather than an error.
  if (it == record.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return fail("invalid type for `{}`: {}, expected a string", key,
                describe_json_value(*it, JsonDetail::kind));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace velmora
