// Work that may wait for minutes (a sign-in waiting for the browser, a keyring
// waiting behind its unlock prompt) runs on a named thread of its own instead
// of holding a worker of the runtime. Shutdown asks every such task to stop
// and joins them all.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/posted_task.h"
#include "base/result.h"

namespace velmora {

// Any thread.
class LongTasks {
 public:
  using Body = Posted<void(std::stop_token)>;

  LongTasks() = default;
  ~LongTasks() { stop_all(); }
  LongTasks(const LongTasks&) = delete;
  LongTasks& operator=(const LongTasks&) = delete;

  // Starts `body` on a thread named `name`; its stop token is asked to stop
  // at shutdown. Fails when no thread can be had or shutdown has begun.
  Result<void> spawn(std::string name, Body body);
  // Asks every task to stop and waits for all of them; later spawns fail.
  void stop_all();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  Mutex m_mutex;
  std::list<Entry> m_tasks GUARDED_BY(m_mutex);
  bool m_stopped GUARDED_BY(m_mutex) = false;
};

}  // namespace velmora
