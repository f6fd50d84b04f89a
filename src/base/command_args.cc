/*
 * Parses a command's argument text with a parser callback that tracks the keys of each open
 * object, since a parsed object keeps only one of two equal keys. The first duplicate is reported
 * with the top-level argument it sits under, and only then must the result be an object.
 */
#include "base/command_args.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

Error invalid_args_error(std::string_view arg_key, std::string_view command, std::string_view message) {
  return fail("invalid args `{}` for command `{}`: {}", arg_key, command, message);
}

Result<Json> parse_command_args(std::string_view text, std::string_view command) {
  // A parsed object keeps one of two equal keys, so duplicates are caught
  // while parsing: one key set per open object, none for arrays.
  std::vector<std::optional<std::set<std::string>>> open;
  std::string current_arg;
  std::optional<std::pair<std::string, std::string>> duplicate;  // argument, key
  // Always returns true, so the parser keeps every value.
  auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back(std::set<std::string>{});
        break;
      case Json::parse_event_t::array_start:
        open.emplace_back(std::nullopt);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto key = parsed.get<std::string>();
        // Keys at depth one are argument names; a deeper duplicate reports the argument around it,
        // so {"a":{"x":1,"x":2}} names argument a and key x.
        if (open.size() == 1) current_arg = key;
        // Only the first duplicate is kept.
        if (!open.empty() && open.back() && !open.back()->insert(key).second && !duplicate)
          duplicate.emplace(current_arg, key);
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  Json args;
  try {
    args = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& error) {
    // Syntax errors come back with the parser's exception text.
    return fail("invalid arguments for command `{}`: {}", command, error.what());
  }
  // Duplicates are reported before the kind check, and a top-level array or scalar then fails as
  // not an object.
  if (duplicate)
    return invalid_args_error(duplicate->first, command, duplicate_field(duplicate->second).message);
  if (!args.is_object()) return fail("invalid arguments for command `{}`: expected an object", command);
  return args;
}

}  // namespace velmora
