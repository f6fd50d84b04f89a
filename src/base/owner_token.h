// Tasks that reach back into the object that posted them. A task posted to a
// runner its poster does not own (the runtime, a strand, another object's
// thread) may come to run after the poster is gone; one posted through the
// poster's OwnerToken checks, on the thread that runs it, that the poster is
// still there, and is dropped otherwise. Where the poster owns the runner and
// ends it before any of its members go, the raw capture stays, named as such
// by unretained().
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace velmora {

// Any thread. The owner holds it as its last member, so it goes first, or
// invalidates it at the start of its tear-down.
class OwnerToken {
  struct State;

 public:
  OwnerToken();
  ~OwnerToken() { invalidate(); }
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
  // thread. Called from a bound task (or from its owner's destructor run by
  // one) it waits for the others but not for that task, which goes on and must
  // not use what its owner let go of meanwhile; nor for one on another thread
  // that waits here too, which would wait for it in turn. The caller must hold
  // nothing that a running task waits for.
  void invalidate();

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

  template <typename Task>
  struct Bound {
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

  std::shared_ptr<State> m_state;
};

// Marks a task that captures `owner` raw, safe because it is posted to a
// runner that is the owner itself or one of its members and that ends (joins
// its threads, or drops its queue on the thread that runs it) before any of
// the owner's other members go: nothing can run the task later.
template <typename Task>
Task unretained([[maybe_unused]] const void* owner, Task task) {
  return task;
}

}  // namespace velmora
