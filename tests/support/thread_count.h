// Waiting for detached threads to end before a test finishes: a process that
// exits while such a thread is still ending can hang in the leak checker.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

namespace velmora::test {

// The threads of this process, as the kernel lists them.
inline std::size_t live_thread_count() {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// True once no more than `count` threads are left; false after `timeout`.
inline bool wait_for_thread_count_at_most(std::size_t count,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (live_thread_count() > count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::test
