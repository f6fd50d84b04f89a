// The thread types everything else is built on: the service thread, the
// strand and the long tasks.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/long_tasks.h"
#include "base/service_thread.h"
#include "base/strand.h"
#include "base/thread_context.h"
#include "support/log_lines.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Starts a ServiceThread and unwraps its Result, printing the start error if there is one, so each
// test gets a running thread that it owns.
std::unique_ptr<ServiceThread> started(std::string name = "test-service") {
  auto service = ServiceThread::start(std::move(name));
  EXPECT_TRUE(service) << service.error();
  return std::move(*service);
}

TEST(ServiceThread, TasksAndCallsRunInOrderOnTheThread) {
  auto service = started();
  std::vector<int> order;  // touched on the service thread only
  // All 100 posts come before the call on the same thread, so the call's snapshot holds them in
  // posting order; order is only read back through the call's returned copy.
  for (int i = 0; i < 100; ++i) service->post(unretained(this, [&, i] { order.push_back(i); }));
  const auto all = service->call<std::vector<int>>(5s, unretained(this, [&] {
                                                     // The call's task runs on the service thread, so the
                                                     // answer is true here and false back on the test
                                                     // thread.
                                                     EXPECT_TRUE(service->runs_tasks_here());
                                                     return order;
                                                   }));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*all)[i], i);
  EXPECT_FALSE(service->runs_tasks_here());
}

TEST(ServiceThread, ACallWithoutAnAnswerReturnsNone) {
  test::LogLines log;
  auto service = started();
  // A call whose task throws returns nullopt instead of passing the exception on, and the failure
  // is logged as "call failed: broken".
  EXPECT_EQ(service->call<int>(5s, detached([]() -> int { throw std::runtime_error("broken"); })),
            std::nullopt);
  std::latch release(1);
  // This task blocks the service thread on the latch, so the next call cannot be answered within
  // its 100 ms and returns nullopt at the timeout.
  service->post(unretained(this, [&] { release.wait(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service->call<int>(100ms, detached([] { return 1; })), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  release.count_down();
  // The thread went on: the late task ran and a new call is answered.
  EXPECT_EQ(service->call<int>(5s, detached([] { return 2; })), 2);
  EXPECT_TRUE(log.mentions("call failed: broken"));
}

TEST(ServiceThread, ACallOnTheThreadRunsAtOnce) {
  auto service = started();
  const auto nested = service->call<int>(
      5s, unretained(this, [&] { return *service->call<int>(5s, detached([] { return 7; })) + 1; }));
  EXPECT_EQ(nested, 8);
}

TEST(ServiceThread, WatchesTimersAndTurns) {
  auto service = started();
  int pipe_fds[2];
  // The pipe gives a descriptor that becomes readable once the test writes one byte.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> seen;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
    changed.notify_all();
  };
  int turns = 0;  // service thread only
  // watch and on_each_turn are registered from a posted task, because members like these are
  // checked to run on the service thread.
  service->post(unretained(this, [&] {
    service->watch(pipe_fds[0], [&](short revents) {
      char byte = 0;
      if (revents & POLLIN) (void)!::read(pipe_fds[0], &byte, 1);
      note(std::string("read ") + byte);
      // The callback has read the byte, and unwatching here means it is called only once.
      service->unwatch(pipe_fds[0]);
    });
    // A turn that asks to be woken regularly is called again without any event.
    service->on_each_turn([&]() -> std::optional<std::chrono::milliseconds> {
      if (++turns == 5) note("turns");
      // Returning 10 ms asks to be woken again within that time, so turns keep coming without I/O,
      // and the fifth notes "turns".
      return 10ms;
    });
  }));
  service->run_after(50ms, unretained(this, [&] { note("timer"); }));
  ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
  {
    std::unique_lock lock(mutex);
    // The three events may arrive in any order, so only their presence is checked.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return seen.size() == 3; }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), "read x"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "timer"), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "turns"), seen.end());
  }
  // The service thread is destroyed before the pipe's descriptors are closed.
  service.reset();
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ServiceThread, StoppingDropsWhatIsQueuedAndFreesItsCallers) {
  auto service = started();
  std::latch busy(1);
  std::latch release(1);
  std::atomic<bool> ran_late{false};
  // The busy task holds the thread until release, giving the call a known place to queue behind.
  service->post(unretained(this, [&] {
    busy.count_down();
    release.wait();
  }));
  busy.wait();
  // answer starts as 0, so seeing nullopt later shows that call returned it.
  std::optional<int> answer = 0;
  std::chrono::steady_clock::duration waited{};
  // The caller uses this raw pointer rather than reading the unique_ptr, which the stopper thread
  // resets at the same time.
  ServiceThread* raw = service.get();
  std::thread caller([&] {
    const auto start = std::chrono::steady_clock::now();
    answer = raw->call<int>(30s, unretained(this, [&] {
                              ran_late = true;
                              return 1;
                            }));
    waited = std::chrono::steady_clock::now() - start;
  });
  std::this_thread::sleep_for(50ms);  // the caller's task is queued behind the busy one
  // reset blocks until the busy task ends, so it runs on its own thread while the test later
  // releases the latch.
  std::thread stopper([&] { service.reset(); });
  std::this_thread::sleep_for(50ms);
  release.count_down();
  stopper.join();
  caller.join();
  // The queued call was dropped unrun, and its caller got nullopt well before its 30 s timeout.
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_FALSE(ran_late);
  EXPECT_LT(waited, 10s);
}

// An owner's tasks may reach the thread through the owner's own pointer (to
// watch a descriptor, say) up to the very end: stop() joins with that pointer
// still set, where reset() would have emptied it first.
TEST(ServiceThread, StopEndsTheThreadWhileItsOwnersPointerStillHoldsIt) {
  auto service = started();
  std::latch busy(1);
  std::latch release(1);
  bool held = false;
  service->post(unretained(this, [&] {
    busy.count_down();
    release.wait();
    // This runs while stop is waiting for it, through the owner's unique_ptr; held records that
    // the pointer is still set and this is still the service thread.
    held = service != nullptr && service->runs_tasks_here();
  }));
  busy.wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);  // the stop is waiting for the busy task
    release.count_down();
  });
  // stop returns only after the busy task ends, which needs the releaser thread.
  service->stop();
  releaser.join();
  EXPECT_TRUE(held);
  service.reset();
}

// A runtime whose workers take tasks in any order, as a busy pool may.
class ShuffledRuntime final : public Runtime {
 public:
  // spawn, spawn_blocking and run_after all queue into one vector, and the delay is ignored.
  void spawn(PostedTask task) override { m_tasks.push_back(std::move(task)); }
  void spawn_blocking(PostedTask task) override { spawn(std::move(task)); }
  void run_after(std::chrono::milliseconds, PostedTask task) override { spawn(std::move(task)); }
  // The clock is fixed and every thread counts as the runtime's own.
  std::chrono::steady_clock::time_point now() const override { return {}; }
  bool runs_tasks_here() const override { return true; }
  // Runs the newest task first, and what it queues, until none is left.
  void run_newest_first() {
    while (!m_tasks.empty()) {
      // The task is moved out and popped before it runs, because running it may push new tasks and
      // reallocate m_tasks.
      PostedTask task = std::move(m_tasks.back());
      m_tasks.pop_back();
      task();
    }
  }

 private:
  std::vector<PostedTask> m_tasks;
};

TEST(Strand, TasksKeepTheirOrderWhateverTheWorkersDo) {
  ShuffledRuntime runtime;
  Strand strand(runtime);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) strand.post(unretained(this, [&, i] { order.push_back(i); }));
  // The runtime picks newest first, yet the order stays 0 to 4: the strand runs from its own queue
  // in posting order, whichever drain the runtime reaches.
  runtime.run_newest_first();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The runtime may come to a strand's drain after the strand has gone.
TEST(Strand, ADrainQueuedWhenTheStrandGoesIsDropped) {
  ShuffledRuntime runtime;
  auto strand = std::make_unique<Strand>(runtime);
  bool ran = false;
  strand->post(unretained(this, [&] { ran = true; }));
  // The strand is destroyed while its drain still sits in the runtime's vector.
  strand.reset();
  runtime.run_newest_first();
  EXPECT_FALSE(ran);
}

TEST(Strand, TasksNeverOverlapOnManyWorkers) {
  test::LogLines log;
  auto runtime = make_asio_runtime(4, 1);
  Strand strand(*runtime);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<int> order;
  std::latch done(1);
  for (int i = 0; i < 500; ++i) {
    strand.post(unretained(this, [&, i] {
      // inside counts the task bodies running at once, so any nonzero value on entry is an
      // overlap.
      if (inside.fetch_add(1) != 0) ++overlaps;
      order.push_back(i);
      // Tasks 0, 100, 200, 300 and 400 throw after leaving the counted section and after recording
      // their index, and the tasks after them still run.
      const bool fails = i % 100 == 0;
      inside.fetch_sub(1);
      if (fails) throw std::runtime_error("a failing task does not stop the strand");
    }));
  }
  // This task is posted after all 500, so when it runs every earlier task has run.
  strand.post(unretained(this, [&] { done.count_down(); }));
  done.wait();
  EXPECT_EQ(overlaps.load(), 0);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
}

// What each runner answers inside a task that `post` runs.
struct Answers {
  bool runtime = false;
  bool strand = false;
  bool service = false;
  // The defaulted equality compares all three answers at once.
  bool operator==(const Answers&) const = default;
};

TEST(RunsTasksHere, EachRunnerAnswersForItsOwnTasksOnly) {
  auto runtime = make_asio_runtime(2, 1);
  Strand strand(*runtime);
  auto service = started();
  // Only a strand task gets true from both the runtime and the strand, because it runs on a
  // runtime worker; the blocking pool is not counted as the runtime's.
  const struct {
    const char* where;
    std::function<void(PostedTask)> post;
    Answers expected;
  } cases[] = {
      {"the test's thread", [](PostedTask task) { task(); }, {}},
      {"a task worker", [&](PostedTask task) { runtime->spawn(std::move(task)); }, {.runtime = true}},
      {"the blocking pool", [&](PostedTask task) { runtime->spawn_blocking(std::move(task)); }, {}},
      {"a task of the strand",
       [&](PostedTask task) { strand.post(std::move(task)); },
       {.runtime = true, .strand = true}},
      {"the service thread", [&](PostedTask task) { service->post(std::move(task)); }, {.service = true}},
  };
  for (const auto& c : cases) {
    std::promise<Answers> answers;
    c.post(unretained(this, [&] {
      answers.set_value({runtime->runs_tasks_here(), strand.runs_tasks_here(), service->runs_tasks_here()});
    }));
    // get blocks until the posted task fulfils the promise, so the cases run one at a time.
    const Answers seen = answers.get_future().get();
    EXPECT_TRUE(seen == c.expected) << c.where << ": runtime " << seen.runtime << ", strand " << seen.strand
                                    << ", service " << seen.service;
  }
  // A worker that ran the strand's task runs other tasks afterwards.
  std::promise<bool> later;
  runtime->spawn(unretained(this, [&] { later.set_value(strand.runs_tasks_here()); }));
  // A plain runtime task gets false from the strand, so the strand's answer follows its own tasks
  // and not the worker thread.
  EXPECT_FALSE(later.get_future().get());
}

TEST(RunsTasksHereDeathTest, AThreadOnlyMemberCalledFromAnotherThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#endif
  // The threadsafe style re-runs the test in a fresh process, which fits a test that has already
  // started other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto service = started();
  // unwatch is called here on the service thread and passes the check; the same call from the test
  // thread must abort with the message below.
  service->post(unretained(this, [&] { service->unwatch(0); }));  // on the thread: allowed
  EXPECT_DEATH(service->unwatch(0), "fatal: ServiceThread::unwatch called off its thread");
}

TEST(ThreadContext, IsTheThreadOfTheRunnerItIsBoundTo) {
  // A default-made ThreadContext is bound to the thread that constructed it.
  const ThreadContext made_here;
  EXPECT_TRUE(made_here.runs_tasks_here());
  bool elsewhere = true;
  std::thread([&] { elsewhere = made_here.runs_tasks_here(); }).join();
  EXPECT_FALSE(elsewhere);

  // A runner started later: the maker's until it is there, and once it is gone.
  std::unique_ptr<ServiceThread> service;
  // It is bound to the pointer and not to its current value, so assigning or resetting service
  // later changes its answer.
  const ThreadContext bound(service);
  EXPECT_TRUE(bound.runs_tasks_here());
  service = started();
  EXPECT_FALSE(bound.runs_tasks_here());
  EXPECT_EQ(service->call<bool>(5s, unretained(this, [&] { return bound.runs_tasks_here(); })), true);
  service.reset();
  EXPECT_TRUE(bound.runs_tasks_here());
}

TEST(ThreadContextDeathTest, AssertingItOffItsThreadAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds check nothing";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ThreadContext made_here;
  // On the making thread assert_here returns; on any other thread it aborts with "fatal: <name>
  // called off its thread".
  made_here.assert_here("Test::here");
  EXPECT_DEATH(std::thread([&] { made_here.assert_here("Test::elsewhere"); }).join(),
               "fatal: Test::elsewhere called off its thread");
}

TEST(LongTasks, StopAllAsksEveryTaskToStopAndJoinsThem) {
  LongTasks tasks;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.spawn("test-long", unretained(this, [&](std::stop_token stop) {
                              std::mutex mutex;
                              std::condition_variable_any never;
                              std::unique_lock lock(mutex);
                              // The predicate is never true, so only a stop request on the token
                              // ends this wait, after which the task counts itself as stopped.
                              never.wait(lock, stop, [] { return false; });
                              ++stopped;
                            })));
  }
  // A task that returns at once must also be handled by stop_all.
  ASSERT_TRUE(tasks.spawn("test-quick", detached([](std::stop_token) {})));
  tasks.stop_all();
  // stop_all has requested every stop and joined each task, so all three counts are in when it
  // returns.
  EXPECT_EQ(stopped.load(), 3);
  // Once stop_all has run, spawn refuses new tasks with an error naming the task.
  const auto late = tasks.spawn("test-late", detached([](std::stop_token) {}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "cannot start test-late: shutting down");
}

}  // namespace
}  // namespace velmora
