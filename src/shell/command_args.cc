/*
 * Reads typed named arguments from one command call's payload and turns each failure into the
 * invalid-args error naming the key and the command. lookup finds the raw value, refusing a bytes
 * payload or a missing required key. convert then applies a reader from the JSON layer and rewraps
 * that reader's refusal, so integer, text and boolean differ only in the reader they pass.
 */
#include "shell/command_args.h"

namespace velmora {

Error invalid_args_error(std::string_view arg_key, std::string_view command, std::string_view reason) {
  return fail("invalid args `{}` for command `{}`: {}", arg_key, command, reason);
}

Result<const Json*> CommandArgs::lookup(std::string_view key, bool optional) const {
  // A bytes payload has no keys, so this refusal is given even for an optional key.
  if (std::holds_alternative<std::vector<std::uint8_t>>(m_payload)) {
    return invalid_args_error(
        key, m_command,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", m_command,
                    key));
  }
  const Json& object = std::get<Json>(m_payload);
  // A JSON payload that is not an object, such as an array, behaves as if every key were absent.
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  // An absent optional key gives a null pointer, not an error, and callers must check for it
  // before reading.
  if (optional) return static_cast<const Json*>(nullptr);
  return invalid_args_error(key, m_command,
                            fmt::format("command {} missing required key {}", m_command, key));
}

namespace {

template <typename T>
Result<T> convert(Result<const Json*> value, Result<T> (*as)(const Json&), std::string_view key,
                  std::string_view command) {
  // A lookup error passes through unchanged, since it already names the key; only the reader's
  // refusal is wrapped below.
  VELMORA_TRY(value);
  auto converted = as(**value);
  if (!converted) return invalid_args_error(key, command, converted.error());
  return converted;
}

}  // namespace

Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  return convert<std::int64_t>(lookup(key, false), json_as_i64, key, m_command);
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return convert<std::string>(lookup(key, false), json_as_string, key, m_command);
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  return convert<bool>(lookup(key, false), json_as_bool, key, m_command);
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  VELMORA_ASSIGN_OR_RETURN(auto value, lookup(key, true));
  // Both an absent key and JSON null read as no text; any other non-string value, such as 5, is
  // refused.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = json_as_string(*value);
  if (!text) return invalid_args_error(key, m_command, text.error());
  return std::optional<std::string>{std::move(*text)};
}

}  // namespace velmora
