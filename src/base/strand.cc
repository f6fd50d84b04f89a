/*
 * Runs posted tasks one at a time on a runtime's workers: post queues a task and spawns a drain
 * only when none is scheduled or running, and drain pops tasks until the queue is empty, clearing
 * the flag under the same lock.
 */
#include "base/strand.h"

namespace velmora {

void Strand::post(PostedTask task) {
  {
    MutexLock lock(m_mutex);
    m_queue.push_back(std::move(task));
    // A drain already scheduled or running will reach this task.
    if (m_draining) return;
    m_draining = true;
  }
  m_runtime.spawn(m_token.bind([this] { drain(); }));
}

void Strand::drain() {
  for (;;) {
    PostedTask next;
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
    run_task_caught(next, "background");
    m_running_on.store(std::thread::id());
  }
}

}  // namespace velmora
