// Reading a JSON object from outside (a token reply, a token payload) strictly:
// a top-level key that occurs twice is refused, and no refusal repeats the
// bytes it met, only the kind of value and the names of known fields.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

// Parses `text` as JSON whose top level is an object (refused naming
// `record_name`, "struct TokenResponse") without duplicate keys. A duplicate is
// named when it is one of `known_keys`.
Result<Json> parse_json_record(std::string_view text, std::string_view record_name,
                               std::initializer_list<std::string_view> known_keys);

// An optional text field: absent or null gives none; another kind is refused.
Result<std::optional<std::string>> record_optional_text(const Json& record, std::string_view key);

}  // namespace velmora
