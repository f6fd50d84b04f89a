// Compiled, not run, once for each case (tests/base/CMakeLists.txt): every
// case but ACCEPTED must be refused with the posting rule's message.
#include <functional>
#include <memory>

#include "base/long_tasks.h"
#include "base/runtime.h"
#include "base/service_thread.h"
#include "base/strand.h"
#include "base/task_queue.h"
#include "shell/shell.h"

namespace velmora {

// Poster holds a reference to each runner plus an owner token, so every case below can post
// through one of them; the ACCEPTED build wraps each task in token.bind, unretained or detached,
// while each other case hands one runner a task without such a wrapper.
struct Poster {
  // The token is invalidated and waited on in the destructor body, so this happens while value and
  // the runner references are still alive.
  ~Poster() { token.invalidate_and_wait(); }

  Runtime& runtime;
  Strand& strand;
  ServiceThread& service;
  TaskQueue& queue;
  Shell& shell;
  LongTasks& long_tasks;
  OwnerToken token;
  int value = 0;

  void post() {
#if defined(ACCEPTED)
    runtime.spawn(token.bind([this] { ++value; }));
    runtime.run_after(std::chrono::milliseconds(1), unretained(this, [this] { ++value; }));
    // The lambda captures only a shared_ptr and never this, so detached is enough here.
    runtime.spawn_blocking(detached([shared = std::make_shared<int>(1)] { ++*shared; }));
    // The blocking part captures nothing and is detached, while the continuation, which writes
    // value, is bound to the token.
    runtime.run_blocking_then(detached([] { return 1; }), token.bind([this](int v) { value = v; }));
    strand.post(token.bind([this] { ++value; }));
    service.post(unretained(this, [this] { ++value; }));
    (void)service.call<int>(std::chrono::milliseconds(1), unretained(this, [this] { return value; }));
    queue.post(detached([] {}));
    // The capture is a reference to shell itself, so unretained names &shell as the object the
    // task relies on.
    shell.post(unretained(&shell, [&shell = shell] { (void)shell.runs_tasks_here(); }));
    (void)long_tasks.spawn("velmora-test", detached([](std::stop_token) {}));
#elif defined(RAW_THIS)
    // This is the same call as the accepted run_after, with the lambda left bare.
    runtime.run_after(std::chrono::milliseconds(1), [this] { ++value; });
#elif defined(REFERENCE_CAPTURE)
    Strand& mine = strand;
    strand.post([&mine] { (void)mine.runs_tasks_here(); });
#elif defined(STD_FUNCTION)
    std::function<void()> task = [this] { ++value; };
    // Putting the lambda in a std::function hides its type, and this case must still be refused.
    service.post(task);
#elif defined(SHELL_POST)
    shell.post([&shell = shell] { (void)shell.runs_tasks_here(); });
#elif defined(BLOCKING_WORK)
    // The continuation is bound, but the blocking part is a bare lambda capturing this, and that
    // one argument is enough for refusal.
    runtime.run_blocking_then([this] { return value; }, token.bind([this](int v) { value = v; }));
#elif defined(SERVICE_CALL)
    (void)service.call<int>(std::chrono::milliseconds(1), [this] { return value; });
#elif defined(LONG_TASK)
    (void)long_tasks.spawn("velmora-test", [this](std::stop_token) { ++value; });
#endif
  }
};

}  // namespace velmora
