// The asynchronous runtime that background work runs on: task workers, a pool
// for blocking work, and timers. Waiting is expressed as a continuation, so a
// task that waits for a timer or for blocking work holds no worker meanwhile.
// Tests substitute a manual runtime that runs everything on the test thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>

#include "base/owner_token.h"  // how a posted task reaches the object that posted it

namespace velmora {

using Task = std::function<void()>;

// Runs `task` for a runner that goes on with its next task whatever this one
// does: an exception that escapes it is logged ("<runner> task failed: ...").
void run_task_caught(const Task& task, std::string_view runner);

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Runs `task` on a task worker.
  virtual void spawn(Task task) = 0;
  // Runs `work` on the blocking pool (recording conversion, network requests,
  // accessibility reads).
  virtual void spawn_blocking(Task work) = 0;
  // Runs `task` on a task worker once `delay` has passed.
  virtual void run_after(std::chrono::milliseconds delay, Task task) = 0;
  // The runtime's monotonic clock (the manual runtime's is scripted).
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // True on a task worker of this runtime (not on its blocking pool).
  virtual bool runs_tasks_here() const = 0;

  // Runs `work` on the blocking pool, then `then(result)` on a task worker.
  template <typename Work, typename Then>
  void run_blocking_then(Work work, Then then) {
    spawn_blocking(unretained(this, [this, work = std::move(work), then = std::move(then)]() mutable {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        spawn(std::move(then));
      } else {
        auto result = std::make_shared<decltype(work())>(work());
        spawn([then = std::move(then), result]() mutable { then(std::move(*result)); });
      }
    }));
  }
};

// A runtime of Asio: `task_threads` workers run an io_context, a thread pool of
// `blocking_threads` takes the blocking work. Every task body is guarded: an
// escaped exception is logged and the worker goes on.
std::unique_ptr<Runtime> make_asio_runtime(unsigned task_threads, unsigned blocking_threads);

}  // namespace velmora
