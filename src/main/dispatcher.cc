#include "main/dispatcher.h"

namespace velmora {

Error CommandArgs::invalid(std::string_view key, const std::string& reason) const {
  return fail("invalid args `{}` for command `{}`: {}", key, m_command, reason);
}

Result<const Json*> CommandArgs::lookup(std::string_view key, bool optional) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(m_payload)) {
    return invalid(key,
                   fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                               m_command, key));
  }
  const Json& object = std::get<Json>(m_payload);
  if (object.is_object()) {
    const auto it = object.find(key);
    if (it != object.end()) return &*it;
  }
  if (optional) return static_cast<const Json*>(nullptr);
  return invalid(key, fmt::format("command {} missing required key {}", m_command, key));
}

namespace {

template <typename T>
Result<T> convert(Result<const Json*> value, Result<T> (*as)(const Json&),
                  const std::function<Error(const std::string&)>& invalid) {
  if (!value) return std::move(value).take_error();
  auto converted = as(**value);
  if (!converted) return invalid(converted.error());
  return converted;
}

}  // namespace

Result<std::int64_t> CommandArgs::integer(std::string_view key) const {
  return convert<std::int64_t>(lookup(key, false), json_as_i64,
                               [&](const std::string& r) { return invalid(key, r); });
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  return convert<std::string>(lookup(key, false), json_as_string,
                              [&](const std::string& r) { return invalid(key, r); });
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  return convert<bool>(lookup(key, false), json_as_bool,
                       [&](const std::string& r) { return invalid(key, r); });
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  VELMORA_ASSIGN_OR_RETURN(auto value, lookup(key, true));
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto text = json_as_string(*value);
  if (!text) return invalid(key, text.error());
  return std::optional<std::string>{std::move(*text)};
}

void Dispatcher::add_sync(std::string name, SyncBody body) {
  m_sync.emplace(std::move(name), std::move(body));
}

void Dispatcher::add_async(std::string name, AsyncBody body) {
  m_async.emplace(std::move(name), std::move(body));
}

bool Dispatcher::invoke_command(CommandCall call) {
  if (const auto it = m_sync.find(call.name); it != m_sync.end()) {
    const CommandArgs args(call.name, call.payload);
    call.respond(it->second(args));
    return true;
  }
  if (const auto it = m_async.find(call.name); it != m_async.end()) {
    m_runtime.spawn([body = it->second, call = std::move(call)]() mutable { body(std::move(call)); });
    return true;
  }
  return false;
}

}  // namespace velmora
