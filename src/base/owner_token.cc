#include "base/owner_token.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace velmora {

// Shared by the token and every task bound to it, so a task dropped or run
// after its owner is gone still finds it.
struct OwnerToken::State {
  Mutex mutex;
  std::condition_variable_any ended;
  bool alive GUARDED_BY(mutex) = true;
  // One entry for each bound task running now: the thread it runs on.
  std::vector<std::thread::id> running GUARDED_BY(mutex);
  // How many of those run on threads that are waiting in invalidate().
  std::size_t invalidating GUARDED_BY(mutex) = 0;
};

OwnerToken::OwnerToken() : m_state(std::make_shared<State>()) {}

void OwnerToken::invalidate() {
  State& state = *m_state;
  const auto here = std::this_thread::get_id();
  MutexLock lock(state.mutex);
  state.alive = false;
  // This thread's own tasks (the one calling it, and those that one runs
  // inline) go on past the wait. So, for a caller that has tasks of its own,
  // do those of other threads waiting here too: each would wait for the other.
  const auto mine = static_cast<std::size_t>(std::count(state.running.begin(), state.running.end(), here));
  if (mine > 0) {
    state.invalidating += mine;
    state.ended.notify_all();
  }
  while (state.running.size() > (mine > 0 ? state.invalidating : 0)) state.ended.wait(lock);
  state.invalidating -= mine;
}

OwnerToken::Run::Run(State& state) : m_state(state) {
  MutexLock lock(state.mutex);
  if (!state.alive) return;
  state.running.push_back(std::this_thread::get_id());
  m_entered = true;
}

OwnerToken::Run::~Run() {
  if (!m_entered) return;
  MutexLock lock(m_state.mutex);
  auto& running = m_state.running;
  running.erase(std::find(running.rbegin(), running.rend(), std::this_thread::get_id()).base() - 1);
  if (!m_state.alive) m_state.ended.notify_all();
}

}  // namespace velmora
