/*
 * Runs one dedicated thread whose loop takes, under the mutex, every posted task and every timer
 * already due, runs them with the lock released, then asks the turn hook how long it may sleep and
 * polls the eventfd plus every watched descriptor. Other threads only queue work under the mutex
 * and write to the eventfd so that a sleeping poll returns. Watches, the turn hook and quit belong
 * to the loop's own thread, which the thread context checks. stop sets the quit flag, wakes, joins
 * and then discards what never ran.
 */
#include "base/service_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace velmora {

Result<std::unique_ptr<ServiceThread>> ServiceThread::start(std::string name) {
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return fail("cannot start the {} thread: no wake-up descriptor", name);
  std::unique_ptr<ServiceThread> service(new ServiceThread(std::move(name), wake_fd));
  try {
    // The lambda holds a raw pointer; the destructor joins through stop() before any member goes,
    // so every use of it in run() sees a live object.
    service->m_thread = std::thread([raw = service.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail("cannot start the {} thread: {}", service->m_name, e.what());
  }
  return service;
}

ServiceThread::ServiceThread(std::string name, int wake_fd) : m_name(std::move(name)), m_wake_fd(wake_fd) {}

ServiceThread::~ServiceThread() {
  stop();
  ::close(m_wake_fd);
}

void ServiceThread::stop() {
  {
    MutexLock lock(m_mutex);
    m_quit = true;
  }
  wake();
  // The joinable check lets stop() run twice, once by an owner and once more by the destructor,
  // with the second call only clearing queues.
  if (m_thread.joinable()) m_thread.join();
  // Dropped here, outside the lock: a task's captures may post again.
  std::deque<PostedTask> tasks;
  std::multimap<Clock::time_point, PostedTask> timers;
  {
    MutexLock lock(m_mutex);
    tasks.swap(m_tasks);
    timers.swap(m_timers);
  }
}

void ServiceThread::post(PostedTask task) {
  {
    MutexLock lock(m_mutex);
    m_tasks.push_back(std::move(task));
  }
  wake();
}

void ServiceThread::run_after(std::chrono::milliseconds delay, PostedTask task) {
  {
    MutexLock lock(m_mutex);
    m_timers.emplace(Clock::now() + delay, std::move(task));
  }
  wake();
}

void ServiceThread::watch(int fd, Ready ready) {
  m_own.assert_here("ServiceThread::watch");
  m_watches[fd] = std::move(ready);
}

void ServiceThread::unwatch(int fd) {
  m_own.assert_here("ServiceThread::unwatch");
  m_watches.erase(fd);
}

void ServiceThread::on_each_turn(Turn turn) {
  m_own.assert_here("ServiceThread::on_each_turn");
  m_turn = std::move(turn);
}

void ServiceThread::quit() {
  m_own.assert_here("ServiceThread::quit");
  MutexLock lock(m_mutex);
  m_quit = true;
}

void ServiceThread::wake() {
  const std::uint64_t one = 1;
  (void)!::write(m_wake_fd, &one, sizeof one);
}

void ServiceThread::run() {
  m_id.store(std::this_thread::get_id());
  m_own.assert_here("ServiceThread::run");
  // Linux keeps at most 16 bytes of a thread name, terminator included, hence 15 characters.
  pthread_setname_np(pthread_self(), m_name.substr(0, 15).c_str());
  std::vector<pollfd> fds;
  std::vector<int> watched;
  for (;;) {
    // Tasks, then due timers, each outside the lock.
    std::deque<PostedTask> tasks;
    std::vector<PostedTask> due;
    std::optional<Clock::time_point> next_timer;
    {
      MutexLock lock(m_mutex);
      if (m_quit) break;
      tasks.swap(m_tasks);
      const auto now = Clock::now();
      // The multimap is ordered by due time, so the due entries form a prefix; entries with equal
      // times come out in insertion order.
      while (!m_timers.empty() && m_timers.begin()->first <= now) {
        due.push_back(std::move(m_timers.begin()->second));
        m_timers.erase(m_timers.begin());
      }
    }
    for (const auto& task : tasks) run_task_caught(task, m_name);
    for (const auto& task : due) run_task_caught(task, m_name);
    {
      MutexLock lock(m_mutex);
      if (m_quit) break;
      // Work that arrived meanwhile runs before any sleep.
      if (!m_tasks.empty()) continue;
      if (!m_timers.empty()) next_timer = m_timers.begin()->first;
    }

    std::optional<std::chrono::milliseconds> sleep;
    if (m_turn) {
      try {
        sleep = m_turn();
      } catch (...) {
        log_error("{}: turn failed: {}", m_name, exception_text(std::current_exception()));
      }
    }
    if (next_timer) {
      // Rounded up so the poll cannot return a fraction early and spin: 2.3 ms left gives 3 ms; a
      // timer already past gives a negative value, clamped to 0 below.
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(*next_timer - Clock::now());
      const auto bounded = std::max(until, std::chrono::milliseconds(0));
      sleep = sleep ? std::min(*sleep, bounded) : bounded;
    }

    fds.assign(1, pollfd{m_wake_fd, POLLIN, 0});
    watched.clear();
    for (const auto& [fd, ready] : m_watches) {
      fds.push_back(pollfd{fd, POLLIN, 0});
      watched.push_back(fd);
    }
    // No bound gives -1, waiting until a descriptor is ready; longer bounds are capped at 60000
    // ms, which also keeps the count within int.
    const int timeout = sleep ? static_cast<int>(std::min<std::int64_t>(sleep->count(), 60'000)) : -1;
    if (::poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log_error("{}: poll failed", m_name);
      break;
    }
    // The read resets the eventfd counter to zero, so several wakes collapse into one and the next
    // poll can sleep.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(m_wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // A callback may have unwatched a descriptor of a later entry.
      auto it = m_watches.find(watched[i - 1]);
      if (it == m_watches.end()) continue;
      // Copied so that a callback that unwatches or replaces its own descriptor does not destroy
      // the function while it runs.
      const Ready ready = it->second;
      try {
        ready(fds[i].revents);
      } catch (...) {
        log_error("{}: watch failed: {}", m_name, exception_text(std::current_exception()));
      }
    }
  }
  // Cleared on the loop's own thread, which owns them, before the thread ends.
  m_watches.clear();
  m_turn = nullptr;
}

}  // namespace velmora
