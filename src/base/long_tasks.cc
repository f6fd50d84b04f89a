/*
 * Runs each long task on its own jthread, listed under the mutex beside a flag the thread sets
 * when its body ends; spawn reaps flagged entries, stop_all stops and joins the rest.
 */
#include "base/long_tasks.h"

#include <pthread.h>

#include "base/exception_text.h"
#include "base/log.h"

namespace velmora {

Result<void> LongTasks::spawn(std::string name, Body body) {
  // Declared before the lock, so reaped threads are joined only after the lock is let go.
  std::list<Entry> finished;
  MutexLock lock(m_mutex);
  if (m_stopped) return fail("cannot start {}: shutting down", name);
  // Threads that have ended are joined here rather than piling up.
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), m_tasks, it);
    it = next;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([name, body = std::move(body), done](std::stop_token stop) {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        body(stop);
      } catch (...) {
        log_error("{} failed: {}", name, exception_text(std::current_exception()));
      }
      done->store(true);
    });
    m_tasks.push_back(Entry{std::move(done), std::move(thread)});
  } catch (const std::system_error& e) {
    return fail("cannot start {}: {}", name, e.what());
  }
  return success();
}

void LongTasks::stop_all() {
  std::list<Entry> tasks;
  {
    MutexLock lock(m_mutex);
    m_stopped = true;
    tasks.swap(m_tasks);
  }
  // All are asked before any joins, so they wind down together rather than one by one.
  for (auto& task : tasks) task.thread.request_stop();
  // The jthreads join as the list goes.
}

}  // namespace velmora
