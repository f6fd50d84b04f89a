// Reading the named arguments of one page command. The first argument that
// cannot be read gives "invalid args `key` for command `name`: reason".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/command_call.h"

namespace velmora {

Error invalid_args_error(std::string_view arg_key, std::string_view command, std::string_view reason);

class CommandArgs {
 public:
  CommandArgs(const std::string& command, const CommandPayload& payload)
      : m_command(command), m_payload(payload) {}

  Result<std::int64_t> integer(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;

  // A record read by its own reader, whose refusal becomes the reason.
  template <typename T>
  Result<T> record(std::string_view key, const std::function<Result<T>(const Json&)>& reader) const {
    VELMORA_ASSIGN_OR_RETURN(auto value, lookup(key, false));
    auto parsed = reader(*value);
    if (!parsed) return invalid_args_error(key, m_command, parsed.error());
    return parsed;
  }

  const std::string& command() const { return m_command; }

 private:
  // The value under `key`; nullptr when absent and `optional`.
  Result<const Json*> lookup(std::string_view key, bool optional) const;

  const std::string& m_command;
  const CommandPayload& m_payload;
};

}  // namespace velmora
