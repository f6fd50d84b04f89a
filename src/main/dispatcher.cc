#include "main/dispatcher.h"

namespace velmora {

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
