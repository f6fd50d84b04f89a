#include "base/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_lines.h"

namespace velmora {
namespace {

// A loop that is asked to drain the queue and drains it when the test says.
struct FakeLoop {
  std::vector<TaskQueue::Request> asked;
  std::vector<TaskQueue::Request> withdrawn;
  TaskQueue::Request next = 1;

  TaskQueue::Ask ask() {
    return [this] {
      asked.push_back(next);
      return next++;
    };
  }
  TaskQueue::Withdraw withdraw() {
    return [this](TaskQueue::Request request) { withdrawn.push_back(request); };
  }
};

TEST(TaskQueue, AsksTheLoopOnceForEachBatchAndRunsItInOrder) {
  FakeLoop loop;
  TaskQueue queue("test", loop.ask(), loop.withdraw());
  std::vector<int> ran;
  queue.post(unretained(this, [&] { ran.push_back(1); }));
  queue.post(unretained(this, [&] {
    ran.push_back(2);
    // Waits for a request of its own, after this batch.
    queue.post(unretained(this, [&] { ran.push_back(4); }));
  }));
  queue.post(unretained(this, [&] { ran.push_back(3); }));
  EXPECT_EQ(loop.asked, (std::vector<TaskQueue::Request>{1}));

  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(loop.asked, (std::vector<TaskQueue::Request>{1, 2}));
  queue.drain();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(TaskQueue, ATaskThatThrowsIsLoggedAndTheRestStillRun) {
  test::LogLines log;
  FakeLoop loop;
  TaskQueue queue("main-loop", loop.ask(), loop.withdraw());
  int ran = 0;
  queue.post(detached([] { throw std::runtime_error("no window"); }));
  queue.post(detached([] { throw 7; }));
  queue.post(unretained(this, [&] { ++ran; }));
  queue.drain();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(log.has(LogStream::Err, "[velmora] main-loop task failed: no window"));
  EXPECT_TRUE(log.has(LogStream::Err, "[velmora] main-loop task failed: unknown failure"));
}

// A queue that ends first leaves nothing that would reach it: the pending
// request is withdrawn, the tasks are dropped unrun, and what their captures
// post as they go is dropped too.
TEST(TaskQueue, EndingWithdrawsThePendingRequestAndDropsTheTasks) {
  FakeLoop loop;
  bool ran = false;
  {
    TaskQueue queue("test", loop.ask(), loop.withdraw());
    queue.post(detached([] {}));
    queue.drain();
    const auto posts_when_dropped =
        std::shared_ptr<void>(nullptr, [&](void*) { queue.post(unretained(this, [&] { ran = true; })); });
    queue.post(detached([posts_when_dropped] {}));
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(loop.asked, (std::vector<TaskQueue::Request>{1, 2}));
  EXPECT_EQ(loop.withdrawn, (std::vector<TaskQueue::Request>{2}));
}

TEST(TaskQueue, NothingPendingLeavesNothingToWithdraw) {
  FakeLoop loop;
  { TaskQueue queue("test", loop.ask(), loop.withdraw()); }
  EXPECT_TRUE(loop.withdrawn.empty());
}

TEST(TaskQueue, EveryTaskPostedFromManyThreadsRunsOnce) {
  FakeLoop loop;
  TaskQueue queue("test", loop.ask(), loop.withdraw());
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<int> ran(kThreads * kEach, 0);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        queue.post(unretained(this, [&ran, slot = t * kEach + i] { ++ran[slot]; }));
    });
  }
  // Drained while they post, as the loop would, until every task has run.
  int total = 0;
  while (total < kThreads * kEach) {
    queue.drain();
    total = static_cast<int>(std::count(ran.begin(), ran.end(), 1));
    std::this_thread::yield();
  }
  for (auto& poster : posters) poster.join();
  queue.drain();
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), kThreads * kEach);
}

}  // namespace
}  // namespace velmora
