// Tasks that reach back into the object that posted them. A task posted to a
// runner its poster does not own (the runtime, a strand, another object's
// thread) may come to run after the poster is gone; one posted through the
// poster's OwnerToken checks, on the thread that runs it, that the poster is
// still there, and is dropped otherwise. The runners take it as one of the
// forms of base/posted_task.h.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace velmora {

// Any thread. The owner's destructor begins with invalidate_and_wait(), so
// that the wait shows where the owner goes; debug builds abort when a token
// is destroyed without it.
class OwnerToken {
  struct State;
  struct ThreadRecord;

 public:
  template <typename Task>
  struct Bound;

  OwnerToken();
  ~OwnerToken();
  OwnerToken(const OwnerToken&) = delete;
  OwnerToken& operator=(const OwnerToken&) = delete;

  // `task`, run only while the owner is there: once the token is invalidated
  // it does nothing and its captures go with it unrun. The owner cannot go
  // while it runs. It answers nothing, since a dropped task has no answer.
  template <typename Task>
  auto bind(Task task) const {
    return Bound<Task>{m_state, std::move(task)};
  }

  // From now on the bound tasks do nothing; returns once none runs on another
  // thread, so it blocks while one does. Called from a bound task (or from
  // its owner's destructor run by one) it waits for the others but not for
  // that task, which goes on and must not use what its owner let go of
  // meanwhile. Nor does it wait for a task on a thread that is itself waiting,
  // here or in another owner's invalidation, for a task this thread runs:
  // each would wait for the other. Such a task goes on too, and must not use
  // its owner after the call that waited. The caller must hold nothing that a
  // running task waits for; a wait that lasts is logged.
  void invalidate_and_wait();

 private:
  // While it lasts, a bound task runs, if the owner was still there.
  class Run {
   public:
    explicit Run(State& state);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    bool entered() const { return m_entered; }

   private:
    State& m_state;
    bool m_entered = false;
  };

  static ThreadRecord& this_thread();

  std::shared_ptr<State> m_state;
};

// What bind() answers: the task, and the token's state it checks.
template <typename Task>
struct OwnerToken::Bound {
  std::shared_ptr<State> state;
  Task task;

  template <typename... Args>
  void operator()(Args&&... args) {
    static_assert(std::is_void_v<std::invoke_result_t<Task&, Args...>>,
                  "a task bound to its owner answers nothing: a dropped one has no answer");
    const Run run(*state);
    if (run.entered()) task(std::forward<Args>(args)...);
  }
};

}  // namespace velmora
