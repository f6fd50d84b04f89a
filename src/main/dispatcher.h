// The command dispatcher: every call from a page names a command, carries a
// payload of named arguments and is answered exactly once, with the command's
// JSON result or its error text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/command_call.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"

namespace velmora {

// Reads the named arguments of one call. The first argument that cannot be
// read gives "invalid args `key` for command `name`: reason".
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
    if (!parsed) return invalid(key, parsed.error());
    return parsed;
  }

  const std::string& command() const { return m_command; }

 private:
  // The value under `key`; nullptr when absent and `optional`.
  Result<const Json*> lookup(std::string_view key, bool optional) const;
  Error invalid(std::string_view key, const std::string& reason) const;

  const std::string& m_command;
  const CommandPayload& m_payload;
};

class Dispatcher {
 public:
  // A synchronous body runs on the calling (main) thread and answers before
  // invoke_command returns.
  using SyncBody = std::function<CommandAnswer(const CommandArgs&)>;
  // An asynchronous body runs as a task and answers the call itself.
  using AsyncBody = std::function<void(CommandCall)>;

  explicit Dispatcher(Runtime& runtime) : m_runtime(runtime) {}

  void add_sync(std::string name, SyncBody body);
  void add_async(std::string name, AsyncBody body);

  // False only when no command has this exact name (the shell then answers
  // the call itself).
  bool invoke_command(CommandCall call);

 private:
  Runtime& m_runtime;
  std::map<std::string, SyncBody, std::less<>> m_sync;
  std::map<std::string, AsyncBody, std::less<>> m_async;
};

}  // namespace velmora
