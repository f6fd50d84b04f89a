/*
 * Exercises two Runtime implementations: the Asio-backed one on real threads and the test
 * ManualRuntime, whose clock moves only when advance is called. The first test checks that a
 * throwing task does not stop the workers, that run_blocking_then hands the blocking result to a
 * continuation on a different thread, and that a 20 ms timer lands after that continuation. The
 * second shows timers firing in deadline order as time advances, including a timer scheduled from
 * inside another timer.
 */
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/log.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(AsioRuntime, BlockingWorkThenContinuesOnATaskWorker) {
  auto runtime = make_asio_runtime(2, 2);
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::string> seen;
  std::thread::id blocking_thread;

  // The capture swallows the log line written for the task that throws, so the test output stays
  // quiet.
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  runtime->spawn(detached([] { throw std::runtime_error("a task that fails does not end the worker"); }));
  runtime->run_blocking_then(unretained(this,
                                        [&] {
                                          blocking_thread = std::this_thread::get_id();
                                          return 42;
                                        }),
                             unretained(this, [&](int value) {
                               std::lock_guard lock(mutex);
                               // The continuation is expected on a task worker, so its thread must
                               // differ from the one that ran the blocking part.
                               EXPECT_NE(std::this_thread::get_id(), blocking_thread);
                               seen.push_back("blocking " + std::to_string(value));
                               done.notify_all();
                             }));
  runtime->run_after(20ms, unretained(this, [&] {
                       std::lock_guard lock(mutex);
                       seen.push_back("timer");
                       done.notify_all();
                     }));

  std::unique_lock lock(mutex);
  // Both entries are awaited for up to 5 s, and the blocking continuation is expected to land
  // before the 20 ms timer.
  ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), "timer");
}

TEST(ManualRuntime, TimersFireInOrderAsTimeAdvances) {
  testing::ManualRuntime runtime;
  std::vector<int> order;
  runtime.run_after(300ms, unretained(this, [&] { order.push_back(3); }));
  runtime.run_after(100ms, unretained(this, [&] {
                      order.push_back(1);
                      // This timer is set when the clock is at 100 ms, so it falls due at 200 ms,
                      // still inside the first advance.
                      runtime.run_after(100ms, unretained(this, [&] { order.push_back(2); }));
                    }));
  // At 250 ms the 100 ms and 200 ms timers have fired and the 300 ms one has not; the next 50 ms
  // reaches it.
  runtime.advance(250ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  runtime.advance(50ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // Each fired timer is removed, so none is left once all three have run.
  EXPECT_EQ(runtime.pending_timers(), 0u);
}

}  // namespace
}  // namespace velmora
