/*
 * Batches tasks for a foreign loop: the first post after a drain asks the loop for a request and
 * keeps its handle, later posts only queue, drain takes the whole queue and clears the handle, and
 * the destructor withdraws a handle still pending and refuses further posts.
 */
#include "base/task_queue.h"

#include <utility>

namespace velmora {

TaskQueue::TaskQueue(std::string runner, Ask ask, Withdraw withdraw)
    : m_runner(std::move(runner)), m_ask(std::move(ask)), m_withdraw(std::move(withdraw)) {}

TaskQueue::~TaskQueue() {
  // Dropped outside the lock: a task's captures may post as they go.
  std::deque<PostedTask> unrun;
  {
    MutexLock lock(m_mutex);
    m_ended = true;
    if (m_pending != 0) m_withdraw(std::exchange(m_pending, 0));
    unrun.swap(m_tasks);
  }
}

void TaskQueue::post(PostedTask task) {
  MutexLock lock(m_mutex);
  if (m_ended) return;
  m_tasks.push_back(std::move(task));
  if (m_pending == 0) m_pending = m_ask();
}

void TaskQueue::drain() {
  std::deque<PostedTask> tasks;
  {
    MutexLock lock(m_mutex);
    tasks.swap(m_tasks);
    m_pending = 0;
  }
  for (const auto& task : tasks) run_task_caught(task, m_runner);
}

}  // namespace velmora
