/*
 * Runs set-up steps, turning a throw into a failure logged as fatal, and holds one step until the
 * main page's first paint: painted() or time_up(), whichever comes first, stops the timer and
 * queues the step on the loop; cancel() drops it.
 */
#include "shell/setup_steps.h"

#include <utility>

#include "base/exception_text.h"
#include "base/log.h"

namespace velmora {

bool run_setup_step(const SetupStep& step) {
  Result<void> result = success();
  try {
    result = step();
  } catch (...) {
    result = fail("{}", exception_text(std::current_exception()));
  }
  if (!result) log_fatal("setup failed: {}", result.error());
  return static_cast<bool>(result);
}

FirstPaintWait::FirstPaintWait(Loop loop) : m_loop(std::move(loop)) {}

void FirstPaintWait::wait(SetupStep step, std::chrono::milliseconds at_most) {
  if (m_painted) {
    m_loop.run_soon(std::move(step));
    return;
  }
  m_waiting = std::move(step);
  m_loop.start_timer(at_most);
  m_timing = true;
}

void FirstPaintWait::painted() {
  // A second report returns here, so the waiting step is never queued twice by paints.
  if (std::exchange(m_painted, true)) return;
  log_info("Main page painted");
  run_waiting();
}

void FirstPaintWait::time_up() {
  m_timing = false;
  run_waiting();
}

void FirstPaintWait::cancel() {
  stop_timer();
  m_waiting = nullptr;
}

void FirstPaintWait::run_waiting() {
  if (!m_waiting) return;
  stop_timer();
  m_loop.run_soon(std::exchange(m_waiting, nullptr));
}

void FirstPaintWait::stop_timer() {
  // time_up() clears m_timing first, so a timer that has already run out is not stopped again.
  if (std::exchange(m_timing, false)) m_loop.stop_timer();
}

}  // namespace velmora
