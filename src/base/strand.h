// Tasks that must not overtake each other (a key's press and its release) run
// one after another, in the order posted, on the task workers of a runtime.
#pragma once

#include <deque>
#include <mutex>

#include "base/runtime.h"

namespace velmora {

// Any thread. The runtime and the strand must outlive every task posted.
class Strand {
 public:
  explicit Strand(Runtime& runtime) : m_runtime(runtime) {}
  Strand(const Strand&) = delete;
  Strand& operator=(const Strand&) = delete;

  void post(Task task);

 private:
  void drain();

  Runtime& m_runtime;
  std::mutex m_mutex;
  std::deque<Task> m_queue;
  bool m_draining = false;
};

}  // namespace velmora
