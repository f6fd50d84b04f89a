#include "base/owner_token.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace velmora {

// What one thread is doing with bound tasks; only that thread changes it,
// other threads read `waiting_on` while one of its tasks is in their list.
struct OwnerToken::ThreadRecord {
  // The states of the bound tasks this thread runs now, innermost last.
  std::vector<State*> running;
  // The state whose invalidation this thread waits in, if any.
  std::atomic<const State*> waiting_on{nullptr};
};

OwnerToken::ThreadRecord& OwnerToken::this_thread() {
  thread_local ThreadRecord record;
  return record;
}

namespace {
// Long enough that a task doing blocking work is not reported as stuck.
constexpr std::chrono::seconds kLongWait{10};
}  // namespace

// Shared by the token and every task bound to it, so a task dropped or run
// after its owner is gone still finds it.
struct OwnerToken::State {
  Mutex mutex;
  std::condition_variable_any ended;
  bool alive GUARDED_BY(mutex) = true;
  // One entry for each bound task running now: the thread it runs on.
  std::vector<const ThreadRecord*> running GUARDED_BY(mutex);

  // Whether a task runs on another thread that an invalidation on `mine`'s
  // thread waits for: any but one on a thread that waits for a task `mine`
  // runs.
  bool others_run(const ThreadRecord& mine) const REQUIRES(mutex) {
    return std::any_of(running.begin(), running.end(), [&mine](const ThreadRecord* theirs) {
      if (theirs == &mine) return false;
      const State* waited = theirs->waiting_on.load();
      return waited == nullptr ||
             std::find(mine.running.begin(), mine.running.end(), waited) == mine.running.end();
    });
  }
};

OwnerToken::OwnerToken() : m_state(std::make_shared<State>()) {}

OwnerToken::~OwnerToken() {
  bool alive = false;
  {
    MutexLock lock(m_state->mutex);
    alive = m_state->alive;
  }
  if (!alive) return;
#ifndef NDEBUG
  log_fatal("an owner went without invalidate_and_wait() on its token");
  std::abort();
#else
  invalidate_and_wait();
#endif
}

void OwnerToken::invalidate_and_wait() {
  State& state = *m_state;
  ThreadRecord& mine = this_thread();
  // Those who wait for this thread's own tasks look again: this thread may
  // now be waiting for theirs.
  mine.waiting_on.store(&state);
  for (State* outer : mine.running) {
    MutexLock lock(outer->mutex);
    outer->ended.notify_all();
  }
  {
    MutexLock lock(state.mutex);
    state.alive = false;
    const auto since = std::chrono::steady_clock::now();
    bool reported = false;
    while (state.others_run(mine)) {
      state.ended.wait_for(lock, kLongWait);
      if (!reported && state.others_run(mine) && std::chrono::steady_clock::now() - since >= kLongWait) {
        log_error("an owner's invalidation has waited {} s for its task on another thread",
                  kLongWait.count());
        reported = true;
      }
    }
  }
  mine.waiting_on.store(nullptr);
}

OwnerToken::Run::Run(State& state) : m_state(state) {
  MutexLock lock(state.mutex);
  if (!state.alive) return;
  ThreadRecord& here = this_thread();
  state.running.push_back(&here);
  here.running.push_back(&state);
  m_entered = true;
}

OwnerToken::Run::~Run() {
  if (!m_entered) return;
  ThreadRecord& here = this_thread();
  here.running.pop_back();
  MutexLock lock(m_state.mutex);
  auto& running = m_state.running;
  running.erase(std::find(running.rbegin(), running.rend(), &here).base() - 1);
  if (!m_state.alive) m_state.ended.notify_all();
}

}  // namespace velmora
