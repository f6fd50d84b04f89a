#include "base/strand.h"

#include "base/exception_text.h"
#include "base/log.h"

namespace velmora {

void Strand::post(Task task) {
  {
    MutexLock lock(m_mutex);
    m_queue.push_back(std::move(task));
    if (m_draining) return;
    m_draining = true;
  }
  m_runtime.spawn(m_token.bind([this] { drain(); }));
}

void Strand::drain() {
  for (;;) {
    Task next;
    {
      MutexLock lock(m_mutex);
      if (m_queue.empty()) {
        m_draining = false;
        return;
      }
      next = std::move(m_queue.front());
      m_queue.pop_front();
    }
    m_running_on.store(std::this_thread::get_id());
    try {
      next();
    } catch (...) {
      log_error("background task failed: {}", exception_text(std::current_exception()));
    }
    m_running_on.store(std::thread::id());
  }
}

}  // namespace velmora
