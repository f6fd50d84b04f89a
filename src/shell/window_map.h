// The shell's windows by label, the one list of them: the main thread adds,
// finds and drops them, and any thread may ask which labels exist. The
// windows themselves are the main thread's.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace velmora {

template <typename Window>
class WindowMap {
 public:
  // Main thread. False, and `window` is dropped, when the label is taken.
  bool add(std::string label, std::unique_ptr<Window> window) {
    MutexLock lock(m_mutex);
    return m_windows.emplace(std::move(label), std::move(window)).second;
  }

  // Main thread; null when there is none of that label.
  Window* find(std::string_view label) const {
    MutexLock lock(m_mutex);
    const auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
  }

  // Main thread: every window now, in the order of their labels. Valid until
  // the main thread drops one.
  std::vector<Window*> windows() const {
    MutexLock lock(m_mutex);
    std::vector<Window*> all;
    for (const auto& [label, window] : m_windows) all.push_back(window.get());
    return all;
  }

  // Main thread. The window goes outside the lock: what it holds may ask for
  // the labels as it goes.
  void erase(std::string_view label) {
    std::unique_ptr<Window> dropped;
    {
      MutexLock lock(m_mutex);
      if (const auto it = m_windows.find(label); it != m_windows.end()) {
        dropped = std::move(it->second);
        m_windows.erase(it);
      }
    }
  }

  // Main thread, the same for every window.
  void clear() {
    Windows dropped;
    {
      MutexLock lock(m_mutex);
      dropped.swap(m_windows);
    }
  }

  // Any thread.
  std::vector<std::string> labels() const {
    MutexLock lock(m_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, window] : m_windows) labels.push_back(label);
    return labels;
  }

 private:
  using Windows = std::map<std::string, std::unique_ptr<Window>, std::less<>>;

  mutable Mutex m_mutex;
  Windows m_windows GUARDED_BY(m_mutex);
};

}  // namespace velmora
