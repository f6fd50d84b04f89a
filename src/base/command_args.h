// Reading a page command's arguments. A record argument that cannot be read
// fails the command with "invalid args `<key>` for command `<name>`: <why>".
#pragma once

#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"

namespace velmora {

Error invalid_args_error(std::string_view arg_key, std::string_view command, std::string_view message);

// Parses the arguments of `command`, a JSON object of named arguments. A key
// given twice in any object is refused as "duplicate field `<key>`" in the
// invalid-args form, naming the argument it occurs in.
Result<Json> parse_command_args(std::string_view text, std::string_view command);

// Reads the argument `arg_key` with `reader(const Json&) -> Result<T>`,
// wrapping the reader's refusal in the invalid-args form.
template <typename Reader>
auto read_command_arg(const Json& value, std::string_view arg_key, std::string_view command, Reader&& reader)
    -> decltype(reader(value)) {
  auto read = std::forward<Reader>(reader)(value);
  if (!read) return invalid_args_error(arg_key, command, read.error());
  return read;
}

}  // namespace velmora
