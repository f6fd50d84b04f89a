// The set-up steps that the shell runs on its loop: the setup hook, and the
// step that waits for the main page's first paint. Main thread only.
#pragma once

#include <chrono>
#include <functional>

#include "base/result.h"

namespace velmora {

using SetupStep = std::function<Result<void>()>;

// Runs `step`; false when it failed or threw, which is logged as fatal. A
// step that throws never ran the steps after it: as fatal as one that fails.
bool run_setup_step(const SetupStep& step);

// The one step that waits for the main page's first paint: it runs once the
// page reports that it painted, or once its time is up if that comes first,
// and at once when the page has painted already. It runs through the loop,
// queued behind what the loop was asked to do before, so a paint reported in
// the middle of a dispatch waits for the rest of it too.
class FirstPaintWait {
 public:
  // What it needs of the loop.
  struct Loop {
    std::function<void(SetupStep)> run_soon;
    // Calls time_up() once `limit` has passed; a timer started again replaces the one running.
    std::function<void(std::chrono::milliseconds limit)> start_timer;
    std::function<void()> stop_timer;
  };

  explicit FirstPaintWait(Loop loop);

  // A step given while another waits replaces it.
  void wait(SetupStep step, std::chrono::milliseconds at_most);
  // The page's report; only the first one counts.
  void painted();
  // The timer has run out (and stopped).
  void time_up();
  // The loop has ended: the step that waits never runs.
  void cancel();

 private:
  void run_waiting();
  void stop_timer();

  Loop m_loop;
  bool m_painted = false;
  bool m_timing = false;
  SetupStep m_waiting;
};

}  // namespace velmora
