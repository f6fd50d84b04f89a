// A thread of its own for a library that must be used from one thread only
// (an Xlib connection, the socket to a helper process): tasks posted to it run
// in order, descriptors it watches wake it, and a caller on another thread may
// wait for an answer for a bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/exception_text.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/runtime.h"
#include "base/thread_context.h"

namespace velmora {

class ServiceThread {
 public:
  using Clock = std::chrono::steady_clock;
  // Told the poll flags of a watched descriptor (POLLIN, POLLHUP, ...).
  using Ready = std::function<void(short revents)>;
  // Called on every turn of the loop before it sleeps; answers the longest
  // sleep it allows (none: until something happens).
  using Turn = std::function<std::optional<std::chrono::milliseconds>()>;

  // Starts the thread, named `name` (at most 15 characters are kept).
  static Result<std::unique_ptr<ServiceThread>> start(std::string name);
  // Stops the loop and joins the thread; tasks not run yet are dropped, and
  // their callers' waits end at once without an answer.
  ~ServiceThread();
  // Any thread but its own: the same as the destructor, while the object
  // stays whole, so an owner whose tasks reach the thread through its own
  // pointer to it can stop it before letting go of that pointer (a reset()
  // empties the pointer before the thread has ended).
  void stop();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // --- any thread

  void post(PostedTask task);
  // Runs `task` on the thread once `delay` has passed.
  void run_after(std::chrono::milliseconds delay, PostedTask task);
  // True on the thread itself.
  bool runs_tasks_here() const { return std::this_thread::get_id() == m_id.load(); }
  const std::string& name() const { return m_name; }

  // Runs `body` on the thread and waits at most `limit` for its answer; none
  // when the time runs out, when `body` throws or when the thread is gone. On
  // the thread itself `body` runs at once. A body is posted like any task:
  // past a wait that gave up it may still run.
  template <typename T>
  std::optional<T> call(std::chrono::milliseconds limit, Posted<T()> body) {
    if (runs_tasks_here()) return run_caught(body);
    auto done = std::make_shared<std::promise<T>>();
    auto answer = done->get_future();
    // The task holds the only reference: dropping it unrun ends the wait.
    post(detached([body = std::move(body), done = std::move(done)] {
      try {
        done->set_value(body());
      } catch (...) {
        done->set_exception(std::current_exception());
      }
    }));
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped unrun: the thread has stopped
    } catch (...) {
      log_error("{}: call failed: {}", m_name, exception_text(std::current_exception()));
      return std::nullopt;
    }
  }

  // --- the thread only

  // Calls `ready` whenever `fd` is readable or fails, until unwatched; a new
  // watch of the same descriptor replaces the old one.
  void watch(int fd, Ready ready);
  void unwatch(int fd);
  void on_each_turn(Turn turn);
  // Ends the loop after the current task; the destructor still joins.
  void quit();

 private:
  explicit ServiceThread(std::string name, int wake_fd);
  void run();
  void wake();
  template <typename T>
  std::optional<T> run_caught(const Posted<T()>& body) {
    try {
      return body();
    } catch (...) {
      log_error("{}: call failed: {}", m_name, exception_text(std::current_exception()));
      return std::nullopt;
    }
  }

  const std::string m_name;
  const int m_wake_fd;

  Mutex m_mutex;
  std::deque<PostedTask> m_tasks GUARDED_BY(m_mutex);
  std::multimap<Clock::time_point, PostedTask> m_timers GUARDED_BY(m_mutex);
  bool m_quit GUARDED_BY(m_mutex) = false;

  std::atomic<std::thread::id> m_id{};
  const ThreadContext m_own{*this};
  std::map<int, Ready> m_watches GUARDED_BY(m_own);
  Turn m_turn GUARDED_BY(m_own);

  std::thread m_thread;  // last: started once everything above exists
};

}  // namespace velmora
