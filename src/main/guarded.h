// A value behind its own mutex, read as a copy and written whole, so no caller
// can hold the lock while it works.
#pragma once

#include <optional>
#include <utility>

#include "base/mutex.h"

namespace velmora {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : m_value(std::move(value)) {}

  T get() const {
    MutexLock lock(m_mutex);
    return m_value;
  }
  void set(T value) {
    MutexLock lock(m_mutex);
    m_value = std::move(value);
  }
  // Swaps in `value` and gives back what was there.
  T exchange(T value) {
    MutexLock lock(m_mutex);
    return std::exchange(m_value, std::move(value));
  }

 private:
  mutable Mutex m_mutex;
  T m_value GUARDED_BY(m_mutex){};
};

}  // namespace velmora
