// Tasks bound to their owner: run while it is there, dropped once it has
// gone, and never running while it goes, on real threads.
#include "base/owner_token.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "base/service_thread.h"
#include "base/strand.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ServiceThread> started(std::string name) {
  auto service = ServiceThread::start(std::move(name));
  EXPECT_TRUE(service) << service.error();
  return std::move(*service);
}

// Whether a task bound to `token` runs once `post` has handed it to a runner.
bool bound_task_runs(const OwnerToken& token, const std::function<void(PostedTask)>& post) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<void>>();
  auto tried = done->get_future();
  post(detached([bound = token.bind([ran] { *ran = true; }), done]() mutable {
    bound();
    done->set_value();
  }));
  tried.get();
  return *ran;
}

TEST(OwnerToken, ABoundTaskRunsOnEveryRunnerUntilItsOwnerIsGone) {
  auto runtime = make_asio_runtime(2, 1);
  Strand strand(*runtime);
  auto service = started("test-owned");
  const struct {
    const char* runner;
    std::function<void(PostedTask)> post;
  } cases[] = {
      {"a task worker", [&](PostedTask task) { runtime->spawn(std::move(task)); }},
      {"the blocking pool", [&](PostedTask task) { runtime->spawn_blocking(std::move(task)); }},
      {"a runtime's timer", [&](PostedTask task) { runtime->run_after(1ms, std::move(task)); }},
      {"a strand", [&](PostedTask task) { strand.post(std::move(task)); }},
      {"a service thread", [&](PostedTask task) { service->post(std::move(task)); }},
      {"a service thread's timer", [&](PostedTask task) { service->run_after(1ms, std::move(task)); }},
  };
  for (const auto& c : cases) {
    OwnerToken token;
    EXPECT_TRUE(bound_task_runs(token, c.post)) << c.runner;
    token.invalidate_and_wait();
    EXPECT_FALSE(bound_task_runs(token, c.post)) << c.runner;
  }
}

TEST(OwnerToken, ABoundContinuationIsHandedTheBlockingWorksAnswer) {
  auto runtime = make_asio_runtime(1, 1);
  for (const bool owner_there : {true, false}) {
    OwnerToken token;
    if (!owner_there) token.invalidate_and_wait();
    auto answered = std::make_shared<std::promise<int>>();
    auto answer = answered->get_future();
    runtime->run_blocking_then(detached([] { return 42; }),
                               token.bind([answered](int value) { answered->set_value(value); }));
    answered.reset();
    if (owner_there) {
      EXPECT_EQ(answer.get(), 42);
    } else {
      EXPECT_THROW(answer.get(), std::future_error);
    }
    token.invalidate_and_wait();
  }
}

// An invalidation from outside waits for a task that runs on another thread
// to end, also past the point where that task invalidates its owner itself.
TEST(OwnerToken, AnInvalidationWaitsForTheTaskRunningOnAnotherThreadToEnd) {
  auto service = started("test-owned");
  auto probe = started("test-probe");
  OwnerToken token;
  std::latch running(1);
  std::latch invalidate_now(1);
  std::latch invalidated_inside(1);
  std::latch end_now(1);
  std::atomic<bool> outside_returned{false};
  std::atomic<bool> returned_while_running{true};
  service->post(token.bind([&] {
    running.count_down();
    invalidate_now.wait();
    token.invalidate_and_wait();
    invalidated_inside.count_down();
    end_now.wait();
    returned_while_running = outside_returned.load();
  }));
  running.wait();
  std::thread outside([&] {
    token.invalidate_and_wait();
    outside_returned = true;
  });
  // A probe dropped: the invalidation has begun.
  while (bound_task_runs(token, [&](PostedTask task) { probe->post(std::move(task)); })) {
  }
  EXPECT_FALSE(outside_returned.load());
  invalidate_now.count_down();
  invalidated_inside.wait();
  EXPECT_FALSE(outside_returned.load());
  end_now.count_down();
  outside.join();
  EXPECT_FALSE(returned_while_running.load());
}

// An owner whose members its tasks use.
struct Owner {
  ~Owner() { token.invalidate_and_wait(); }
  std::vector<int> values = std::vector<int>(64, 1);
  OwnerToken token;
};

TEST(OwnerToken, AnOwnerGoingWhileItsTasksRunIsNotUsedAfterwards) {
  auto runtime = make_asio_runtime(4, 1);
  std::atomic<int> broken{0};
  for (int round = 0; round < 200; ++round) {
    auto owner = std::make_unique<Owner>();
    for (int i = 0; i < 16; ++i) {
      // Were the owner gone meanwhile, this would read freed memory.
      runtime->spawn(owner->token.bind([&broken, raw = owner.get()] {
        if (raw->values.size() != 64) ++broken;
        for (int& value : raw->values) value += 1;
      }));
    }
    owner.reset();
  }
  runtime.reset();  // what is still queued goes unrun
  EXPECT_EQ(broken.load(), 0);
}

TEST(OwnerToken, ATaskEndingItsOwnOwnerDoesNotWaitForItself) {
  auto service = started("test-owned");
  const struct {
    const char* how;
    std::function<void(std::unique_ptr<Owner>&)> end;
  } cases[] = {
      {"invalidating its token", [](std::unique_ptr<Owner>& owner) { owner->token.invalidate_and_wait(); }},
      {"destroying its owner", [](std::unique_ptr<Owner>& owner) { owner.reset(); }},
      {"from a task of the same owner run inline",
       [&](std::unique_ptr<Owner>& owner) {
         Owner& raw = *owner;
         (void)service->call<bool>(5s, unretained(&raw, [&] {
                                     raw.token.bind([&] { owner.reset(); })();
                                     return true;
                                   }));
       }},
  };
  for (const auto& c : cases) {
    auto owner = std::make_unique<Owner>();
    std::promise<void> ended;
    service->post(owner->token.bind([&] {
      c.end(owner);
      ended.set_value();
    }));
    // A task that waited for itself would never get here.
    ended.get_future().get();
  }
}

TEST(OwnerToken, TwoTasksInvalidatingAtOnceDoNotWaitForEachOther) {
  auto first = started("test-first");
  auto second = started("test-second");
  OwnerToken token;
  std::latch both_running(2);
  std::promise<void> first_done;
  std::promise<void> second_done;
  const auto invalidating = [&](std::promise<void>* done) {
    return token.bind([&token, &both_running, done] {
      both_running.arrive_and_wait();
      token.invalidate_and_wait();
      done->set_value();
    });
  };
  first->post(invalidating(&first_done));
  second->post(invalidating(&second_done));
  first_done.get_future().get();
  second_done.get_future().get();
  EXPECT_FALSE(bound_task_runs(token, [&](PostedTask task) { first->post(std::move(task)); }));
}

// Two owners on two threads, each destroyed by a task of the other while its
// own task runs on the other thread: each invalidation would wait for the
// task that is waiting in the other one.
TEST(OwnerToken, TwoOwnersEndingEachOtherFromTheirTasksDoNotDeadlock) {
  auto first = started("test-first");
  auto second = started("test-second");
  auto one = std::make_unique<Owner>();
  auto other = std::make_unique<Owner>();
  std::latch both_running(2);
  std::promise<void> one_gone;
  std::promise<void> other_gone;
  // After the call that waited, neither task uses its own owner.
  first->post(other->token.bind([&] {
    both_running.arrive_and_wait();
    one.reset();
    one_gone.set_value();
  }));
  second->post(one->token.bind([&] {
    both_running.arrive_and_wait();
    other.reset();
    other_gone.set_value();
  }));
  EXPECT_EQ(one_gone.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(other_gone.get_future().wait_for(30s), std::future_status::ready);
}

// The pair above goes on only where the wait is mutual: a task that waits in
// a third owner's invalidation, for a task on a third thread, is waited for.
TEST(OwnerToken, ATaskWaitingForAThirdThreadIsStillWaitedFor) {
  auto first = started("test-first");
  auto second = started("test-second");
  auto third = started("test-third");
  auto probe = started("test-probe");
  const auto begun = [&](const OwnerToken& token) {
    // A probe dropped: its invalidation has begun.
    while (bound_task_runs(token, [&](PostedTask task) { probe->post(std::move(task)); })) {
    }
  };
  OwnerToken slow;    // its task on the third thread holds up the second's
  OwnerToken ended;   // its task on the second thread waits for `slow`
  OwnerToken ending;  // its task on the first thread invalidates `ended`
  std::latch slow_running(1);
  std::latch release_slow(1);
  std::latch ended_running(1);
  std::atomic<bool> ended_task_over{false};
  std::atomic<bool> returned_first{true};
  std::promise<void> ending_done;
  third->post(slow.bind([&] {
    slow_running.count_down();
    release_slow.wait();
  }));
  slow_running.wait();
  second->post(ended.bind([&] {
    ended_running.count_down();
    slow.invalidate_and_wait();
    ended_task_over = true;
  }));
  ended_running.wait();
  first->post(ending.bind([&] {
    ended.invalidate_and_wait();
    returned_first = !ended_task_over.load();
    ending_done.set_value();
  }));
  begun(slow);
  begun(ended);
  release_slow.count_down();
  ending_done.get_future().get();
  EXPECT_FALSE(returned_first.load());
  ending.invalidate_and_wait();
}

TEST(OwnerTokenDeathTest, AnOwnerThatDoesNotEndItsTokenAborts) {
#ifdef NDEBUG
  GTEST_SKIP() << "release builds invalidate it in the token's destructor";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ OwnerToken forgotten; }, "fatal: an owner went without invalidate_and_wait");
}

}  // namespace
}  // namespace velmora
