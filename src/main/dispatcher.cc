/*
 * Keeps three name-to-body maps, one per kind of command, and claim() keeps a name from appearing
 * in more than one of them. invoke_command looks the name up among the synchronous bodies first,
 * then the ordered ones, then the asynchronous ones. A synchronous body answers on the caller's
 * thread. An ordered body is queued on the strand m_in_order, and an asynchronous body is spawned
 * on the runtime.
 */
#include "main/dispatcher.h"

#include <algorithm>
#include <cstdlib>

#include "base/log.h"

namespace velmora {

void Dispatcher::claim(const std::string& name) const {
  // The check covers all three maps, so a name taken as sync cannot also be registered as async or
  // ordered.
  if (!m_sync.contains(name) && !m_async.contains(name) && !m_ordered.contains(name)) return;
  log_error("command {} is registered twice", name);
  // Without this, std::map::emplace on a taken key would keep the first body and quietly drop the
  // second.
  std::abort();
}

void Dispatcher::add_sync(std::string name, SyncBody body) {
  claim(name);
  m_sync.emplace(std::move(name), std::move(body));
}

void Dispatcher::add_async(std::string name, AsyncBody body) {
  claim(name);
  m_async.emplace(std::move(name), std::move(body));
}

void Dispatcher::add_in_order(std::string name, SyncBody body) {
  claim(name);
  m_ordered.emplace(std::move(name), std::move(body));
}

std::vector<std::string> Dispatcher::command_names() const {
  std::vector<std::string> names;
  for (const auto& [name, body] : m_sync) names.push_back(name);
  for (const auto& [name, body] : m_async) names.push_back(name);
  for (const auto& [name, body] : m_ordered) names.push_back(name);
  // No duplicates can appear here, since claim() keeps each name in a single map.
  std::sort(names.begin(), names.end());
  return names;
}

bool Dispatcher::invoke_command(CommandCall call) {
  if (const auto it = m_sync.find(call.name); it != m_sync.end()) {
    const CommandArgs args(call.name, call.payload);
    // The body's answer is passed to respond before invoke_command returns, so the call is settled
    // on this thread.
    call.respond(it->second(args));
    return true;
  }
  if (const auto it = m_ordered.find(call.name); it != m_ordered.end()) {
    // Queued here, on the caller's thread, so that calls keep the order they came in.
    // A copy of the command's body and the call: values.
    m_in_order.post(detached([body = it->second, call = std::move(call)] {
      const CommandArgs args(call.name, call.payload);
      call.respond(body(args));
    }));
    return true;
  }
  if (const auto it = m_async.find(call.name); it != m_async.end()) {
    // The body is copied into the task, so the task does not depend on the map entry.
    m_runtime.spawn(
        detached([body = it->second, call = std::move(call)]() mutable { body(std::move(call)); }));
    return true;
  }
  return false;
}

}  // namespace velmora
