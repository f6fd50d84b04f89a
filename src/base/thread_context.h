// One task runner's context as a capability of clang's thread-safety
// analysis (base/thread_annotations.h), so that what a comment used to say,
// "this runner's thread alone", the compiler checks. A class whose members
// only one runner's tasks touch keeps a ThreadContext bound to that runner:
//
//   ThreadContext m_clip{m_service};            // the service thread's tasks
//   std::deque<PendingRead> m_reads GUARDED_BY(m_clip);
//   void start_reads() REQUIRES(m_clip);
//
// and the places where the code is on that thread by construction (the
// start of a task posted to it, a toolkit callback, a member its header says
// runs there) say so with assert_here(), which debug builds also check at
// run time, aborting with the member's name.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/thread_annotations.h"
#include "base/threads.h"

namespace velmora {

class CAPABILITY("thread context") ThreadContext {
 public:
  // The thread that makes it, for an object that lives on one thread's loop
  // (the main loop's backends, made on the main thread).
  ThreadContext()
      : m_runs_here([owner = std::this_thread::get_id()] { return std::this_thread::get_id() == owner; }) {}
  // The tasks of `runner`: whatever answers runs_tasks_here() (a Runtime, a
  // Strand, a ServiceThread, the Shell), which must outlive the context.
  template <typename Runner>
  explicit ThreadContext(const Runner& runner)
      : m_runs_here([&runner] { return runner.runs_tasks_here(); }) {}
  // The same for a runner started later, held by the pointer given. While
  // it holds none (before the runner starts, once it is gone) the context is
  // the thread that made it, which sets up what the runner is handed.
  template <typename Runner>
  explicit ThreadContext(const std::unique_ptr<Runner>& runner)
      : m_runs_here([&runner, maker = std::this_thread::get_id()] {
          return runner ? runner->runs_tasks_here() : std::this_thread::get_id() == maker;
        }) {}
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  bool runs_tasks_here() const { return m_runs_here(); }

  // From here to the end of the caller's scope the analysis takes the caller
  // to run there. Debug builds abort, naming `member`, when it does not.
  void assert_here([[maybe_unused]] const char* member) const ASSERT_CAPABILITY(this) {
    VELMORA_CHECK_RUNS_TASKS_HERE(*this, member);
  }

 private:
  const std::function<bool()> m_runs_here;
};

}  // namespace velmora
