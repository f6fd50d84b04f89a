// A mutex that clang's thread-safety analysis understands (base/
// thread_annotations.h): the members it guards say so with GUARDED_BY, and
// a MutexLock holds it for a scope. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace velmora {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

// Holds `mutex` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() RELEASE() { m_mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For a condition variable's wait, which lets go of the lock meanwhile.
  void lock() ACQUIRE() { m_mutex.lock(); }
  void unlock() RELEASE() { m_mutex.unlock(); }

 private:
  Mutex& m_mutex;
};

// Waits for a change announced under a Mutex.
class ConditionVariable {
 public:
  void notify_all() { m_changed.notify_all(); }
  // Lets go of `lock` until notified or `deadline` has passed, then takes it
  // again; false once the deadline has passed.
  bool wait_until(MutexLock& lock, std::chrono::steady_clock::time_point deadline) {
    return m_changed.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  // Lets go of `lock` until `ready()` holds, then takes it again. `ready` runs
  // with the lock held; the analysis cannot see that here, so it says so
  // itself: [&]() REQUIRES(the_mutex) { ... }.
  template <typename Predicate>
  void wait(MutexLock& lock, Predicate ready) {
    m_changed.wait(lock, std::move(ready));
  }
  // As wait(), giving up once `limit` has passed; whether `ready()` holds.
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(MutexLock& lock, std::chrono::duration<Rep, Period> limit, Predicate ready) {
    return m_changed.wait_for(lock, limit, std::move(ready));
  }

 private:
  std::condition_variable_any m_changed;
};

}  // namespace velmora
