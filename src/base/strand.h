// Tasks that must not overtake each other (a key's press and its release) run
// one after another, in the order posted, on the task workers of a runtime.
#pragma once

#include <atomic>
#include <deque>
#include <thread>

#include "base/mutex.h"
#include "base/owner_token.h"
#include "base/runtime.h"

namespace velmora {

// Any thread. The runtime must outlive the strand. When the strand goes, a
// drain under way ends first and a drain still queued is dropped unrun.
class Strand {
 public:
  explicit Strand(Runtime& runtime) : m_runtime(runtime) {}
  ~Strand() { m_token.invalidate_and_wait(); }
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void post(PostedTask task);
  // True inside a task of this strand.
  bool runs_tasks_here() const { return m_running_on.load() == std::this_thread::get_id(); }

 private:
  void drain();

  Runtime& m_runtime;
  Mutex m_mutex;
  std::deque<PostedTask> m_queue GUARDED_BY(m_mutex);
  bool m_draining GUARDED_BY(m_mutex) = false;
  std::atomic<std::thread::id> m_running_on{};  // the thread draining it, if any
  OwnerToken m_token;
};

}  // namespace velmora
