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

#include "base/posted_task.h"  // how a posted task reaches the object that posted it

namespace velmora {

// Runs `task` for a runner that goes on with its next task whatever this one
// does: an exception that escapes it is logged ("<runner> task failed: ...").
void run_task_caught(const PostedTask& task, std::string_view runner);

class Runtime {
 public:
  virtual ~Runtime() = default;

  // Runs `task` on a task worker.
  virtual void spawn(PostedTask task) = 0;
  // Runs `work` on the blocking pool (recording conversion, network requests,
  // accessibility reads).
  virtual void spawn_blocking(PostedTask work) = 0;
  // Runs `task` on a task worker once `delay` has passed.
  virtual void run_after(std::chrono::milliseconds delay, PostedTask task) = 0;
  // The runtime's monotonic clock (the manual runtime's is scripted).
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // True on a task worker of this runtime (not on its blocking pool).
  virtual bool runs_tasks_here() const = 0;

  // Runs `work` on the blocking pool, then `then(result)` on a task worker;
  // both are posted tasks. A bound `work` answers nothing.
  template <typename Work, typename Then>
  void run_blocking_then(Work work, Then then) {
    static_assert(is_posted_form_v<Work> && is_posted_form_v<Then>, VELMORA_POSTING_RULE);
    // The runtime's own pool, which it ends before it goes.
    spawn_blocking(unretained(this, [this, work = std::move(work), then = std::move(then)]() mutable {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        spawn(std::move(then));
      } else {
        auto result = std::make_shared<decltype(work())>(work());
        // `then` keeps the form it was given; the answer is a value.
        spawn(detached([then = std::move(then), result]() mutable { then(std::move(*result)); }));
      }
    }));
  }
};

// A runtime of Asio: `task_threads` workers run an io_context, a thread pool of
// `blocking_threads` takes the blocking work. Every task body is guarded: an
// escaped exception is logged and the worker goes on.
std::unique_ptr<Runtime> make_asio_runtime(unsigned task_threads, unsigned blocking_threads);

}  // namespace velmora
