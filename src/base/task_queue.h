// Tasks posted from any thread for one loop to run, in the order posted: the
// queue of a loop that is not ours (a toolkit's), which it drains when asked.
// The loop is asked once for each batch: the first task posted since the
// last drain asks it, and the answer (the loop's handle of that request) is
// kept, so that a queue that ends first withdraws what would reach it later.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "base/mutex.h"
#include "base/runtime.h"

namespace velmora {

class TaskQueue {
 public:
  // The loop's handle of one request to drain the queue; 0 is none.
  using Request = unsigned;
  // Both are called under the queue's lock: they reach the loop and nothing else.
  using Ask = std::function<Request()>;
  using Withdraw = std::function<void(Request)>;

  // `runner` names the loop in the log line of a task that threw.
  TaskQueue(std::string runner, Ask ask, Withdraw withdraw);
  // The loop's thread, once nothing drains the queue any more: withdraws the
  // request still pending and drops the tasks that never ran.
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Any thread.
  void post(PostedTask task);
  // The loop's thread, as the request asked: runs the tasks posted until now.
  // One that throws is logged and the rest still run; tasks posted meanwhile
  // make a request of their own.
  void drain();

 private:
  const std::string m_runner;
  const Ask m_ask;
  const Withdraw m_withdraw;

  Mutex m_mutex;
  std::deque<PostedTask> m_tasks GUARDED_BY(m_mutex);
  Request m_pending GUARDED_BY(m_mutex) = 0;
  bool m_ended GUARDED_BY(m_mutex) = false;
};

}  // namespace velmora
