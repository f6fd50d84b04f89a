#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <exception>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/runtime.h"

namespace velmora {
namespace {

void run_guarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_error("background task failed: {}", e.what());
  } catch (...) {
    log_error("background task failed: unknown exception");
  }
}

class AsioRuntime final : public Runtime {
 public:
  AsioRuntime(unsigned task_threads, unsigned blocking_threads)
      : m_work(asio::make_work_guard(m_tasks)), m_blocking(blocking_threads == 0 ? 1 : blocking_threads) {
    for (unsigned i = 0; i < (task_threads == 0 ? 1 : task_threads); ++i)
      m_workers.emplace_back([this] { m_tasks.run(); });
  }

  ~AsioRuntime() override {
    m_work.reset();
    m_tasks.stop();
    for (auto& worker : m_workers) worker.join();
    m_blocking.stop();
    m_blocking.join();
  }

  void spawn(Task task) override {
    asio::post(m_tasks, [task = std::move(task)] { run_guarded(task); });
  }

  void spawn_blocking(Task work) override {
    asio::post(m_blocking, [work = std::move(work)] { run_guarded(work); });
  }

  void run_after(std::chrono::milliseconds delay, Task task) override {
    auto timer = std::make_shared<asio::steady_timer>(m_tasks, delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& error) {
      if (!error) run_guarded(task);
    });
  }

  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }

 private:
  asio::io_context m_tasks;
  asio::executor_work_guard<asio::io_context::executor_type> m_work;
  asio::thread_pool m_blocking;
  std::vector<std::thread> m_workers;
};

}  // namespace

std::unique_ptr<Runtime> make_asio_runtime(unsigned task_threads, unsigned blocking_threads) {
  return std::make_unique<AsioRuntime>(task_threads, blocking_threads);
}

}  // namespace velmora
