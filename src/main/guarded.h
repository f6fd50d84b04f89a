// A value behind its own mutex, read as a copy and written whole, so no caller
// can hold the lock while it works.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace velmora {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : m_value(std::move(value)) {}

  T get() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  void set(T value) {
    std::lock_guard lock(m_mutex);
    m_value = std::move(value);
  }
  // Swaps in `value` and gives back what was there.
  T exchange(T value) {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_value, std::move(value));
  }

 private:
  mutable std::mutex m_mutex;
  T m_value{};
};

}  // namespace velmora
