// A runtime for tests: nothing runs until the test says so, on the test's own
// thread, and time moves only when the test advances it.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "base/runtime.h"
#include "base/thread_context.h"

namespace velmora::testing {

class ManualRuntime final : public Runtime {
 public:
  void spawn(PostedTask task) override {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  void spawn_blocking(PostedTask work) override {
    std::lock_guard lock(m_mutex);
    m_blocking.push_back(std::move(work));
    ++m_blocking_count;
  }
  void run_after(std::chrono::milliseconds delay, PostedTask task) override {
    std::lock_guard lock(m_mutex);
    m_timers.emplace(m_now + delay, std::move(task));
  }
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(m_mutex);
    return m_now;
  }
  // Everything runs on the thread that made it.
  bool runs_tasks_here() const override { return m_owner.runs_tasks_here(); }

  // Lets run_until_idle take the newest task first, as a busy pool of
  // several workers may run tasks in any order.
  void take_newest_first(bool on) {
    std::lock_guard lock(m_mutex);
    m_newest_first = on;
  }

  // Runs queued tasks and blocking work, and what they queue, until none is left.
  void run_until_idle() {
    for (;;) {
      PostedTask next;
      {
        std::lock_guard lock(m_mutex);
        if (!m_tasks.empty() && m_newest_first) {
          next = std::move(m_tasks.back());
          m_tasks.pop_back();
        } else if (!m_tasks.empty()) {
          next = std::move(m_tasks.front());
          m_tasks.pop_front();
        } else if (!m_blocking.empty()) {
          next = std::move(m_blocking.front());
          m_blocking.pop_front();
        } else {
          return;
        }
      }
      next();
    }
  }

  // Moves the clock forward, firing due timers in order, each followed by
  // everything it queued.
  void advance(std::chrono::milliseconds by) {
    run_until_idle();
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(m_mutex);
      until = m_now + by;
    }
    for (;;) {
      PostedTask next;
      {
        std::lock_guard lock(m_mutex);
        if (m_timers.empty() || m_timers.begin()->first > until) {
          m_now = until;
          break;
        }
        m_now = m_timers.begin()->first;
        next = std::move(m_timers.begin()->second);
        m_timers.erase(m_timers.begin());
      }
      next();
      run_until_idle();
    }
  }

  std::size_t pending_timers() const {
    std::lock_guard lock(m_mutex);
    return m_timers.size();
  }
  std::size_t blocking_calls() const {
    std::lock_guard lock(m_mutex);
    return m_blocking_count;
  }

 private:
  const ThreadContext m_owner;
  mutable std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_now{};
  std::deque<PostedTask> m_tasks;
  std::deque<PostedTask> m_blocking;
  std::multimap<std::chrono::steady_clock::time_point, PostedTask> m_timers;
  std::size_t m_blocking_count = 0;
  bool m_newest_first = false;
};

}  // namespace velmora::testing
