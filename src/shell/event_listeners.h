// The program's own listeners of application events (Shell::listen), by
// event name. Any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "shell/shell.h"

namespace velmora {

class EventListeners {
 public:
  void add(std::string event, Shell::Listener listener);
  // Calls every listener of `event` on this thread, without the lock held so
  // a listener may emit; one that throws is logged and the others still run.
  void notify(std::string_view event, const Json& payload) const;

 private:
  mutable Mutex m_mutex;
  std::multimap<std::string, Shell::Listener, std::less<>> m_listeners GUARDED_BY(m_mutex);
};

}  // namespace velmora
