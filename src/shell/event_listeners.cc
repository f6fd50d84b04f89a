/*
 * Holds the program's listeners in a multimap keyed by event name and guarded by a mutex. notify
 * copies the matching listeners out while it holds the lock, then calls them unlocked, in the
 * order they were added.
 */
#include "shell/event_listeners.h"

#include <utility>
#include <vector>

#include "base/log.h"

namespace velmora {

void EventListeners::add(std::string event, Shell::Listener listener) {
  MutexLock lock(m_mutex);
  // Duplicates are kept: adding two listeners for one event means both run.
  m_listeners.emplace(std::move(event), std::move(listener));
}

void EventListeners::notify(std::string_view event, const Json& payload) const {
  std::vector<Shell::Listener> listeners;
  {
    MutexLock lock(m_mutex);
    const auto range = m_listeners.equal_range(event);
    // Copies are taken, so a listener added during this notify is not called until the next one.
    for (auto it = range.first; it != range.second; ++it) listeners.push_back(it->second);
  }
  for (const auto& listener : listeners) {
    try {
      listener(payload);
    } catch (...) {
      log_error("listener for {} failed", event);
    }
  }
}

}  // namespace velmora
