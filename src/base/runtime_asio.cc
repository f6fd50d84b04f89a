/*
 * Backs Runtime with Asio: spawn and spawn_blocking post the task, wrapped to log escaped
 * exceptions, to one of two io_contexts, and run_after arms a steady timer on the task context.
 * Work guards hold every thread in run() until the destructor stops both contexts.
 */
#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"

namespace velmora {
namespace {

void run_guarded(const PostedTask& task) { run_task_caught(task, "background"); }

// Two io_contexts, each run by threads of its own: the task workers and the
// blocking pool. Stopping drops what is queued; work already running ends first.
class AsioRuntime final : public Runtime {
 public:
  AsioRuntime(unsigned task_threads, unsigned blocking_threads)
      : m_tasks_work(asio::make_work_guard(m_tasks)), m_blocking_work(asio::make_work_guard(m_blocking)) {
    start_threads(m_tasks, task_threads, "velmora-task-");
    start_threads(m_blocking, blocking_threads, "velmora-block-");
  }

  ~AsioRuntime() override {
    m_tasks.stop();
    m_blocking.stop();
    // Joined before the members go, since each thread holds its context by reference.
    for (auto& thread : m_threads) thread.join();
  }

  void spawn(PostedTask task) override {
    asio::post(m_tasks, [task = std::move(task)] { run_guarded(task); });
  }

  void spawn_blocking(PostedTask work) override {
    asio::post(m_blocking, [work = std::move(work)] { run_guarded(work); });
  }

  void run_after(std::chrono::milliseconds delay, PostedTask task) override {
    auto timer = std::make_shared<asio::steady_timer>(m_tasks, delay);
    // The handler holds the timer alive until the wait ends; a failed or cancelled wait drops the
    // task unrun.
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
      if (!error) run_guarded(task);
    });
  }

  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

  bool runs_tasks_here() const override { return m_tasks.get_executor().running_in_this_thread(); }

 private:
  void start_threads(asio::io_context& context, unsigned count, const char* prefix) {
    // A count of zero still starts one thread, so make_asio_runtime(2, 0) gives velmora-task-1,
    // velmora-task-2 and velmora-block-1.
    for (unsigned i = 0; i < (count == 0 ? 1 : count); ++i) {
      m_threads.emplace_back([&context, name = prefix + std::to_string(i + 1)] {
        pthread_setname_np(pthread_self(), name.c_str());
        context.run();
      });
    }
  }

  mutable asio::io_context m_tasks;  // mutable: its executor answers runs_tasks_here
  asio::io_context m_blocking;
  asio::executor_work_guard<asio::io_context::executor_type> m_tasks_work;
  asio::executor_work_guard<asio::io_context::executor_type> m_blocking_work;
  std::vector<std::thread> m_threads;
};

}  // namespace

std::unique_ptr<Runtime> make_asio_runtime(unsigned task_threads, unsigned blocking_threads) {
  return std::make_unique<AsioRuntime>(task_threads, blocking_threads);
}

}  // namespace velmora
