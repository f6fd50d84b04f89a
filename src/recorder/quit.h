// What quitting does with the dictation in progress: one rule for the tray's
// Quit and a termination signal alike.
//  - No recording starts any more.
//  - A recording in progress is dropped: nothing is sent.
//  - A dictation past its recording is finished (pasted, stored) when its
//    reply comes within `reply_grace` of the quit; otherwise its requests are
//    aborted at once (`cancel_requests`) and it ends as failed: nothing is
//    pasted, stored or shown.
//  - A text being pasted stays on the clipboard for its target until
//    `paste_fetch_limit` after the quit at the latest; then the clipboard,
//    if the program still serves it, goes to the desktop's clipboard manager
//    within `clipboard_handover` (by `handover_limit` after the quit).
//  - The program has ended `exit_limit` after the quit, whatever is still
//    waiting then (QuitDeadline).
// Main thread, before the runtime goes down (the dictation's last steps run
// on it). Blocking: returns once the recorder is Ready, or `settle_limit`
// after the quit at the latest.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/events.h"
#include "base/mutex.h"
#include "recorder/recorder.h"

namespace velmora {

enum class QuitOutcome {
  Idle,              // nothing was in progress
  RecordingDropped,  // a recording was in progress
  Finished,          // a dictation ended within the grace
  Cancelled,         // a dictation's requests were aborted, and it ended
  Unsettled,         // a dictation was still running at the settle limit
};

struct QuitLimits {
  std::chrono::milliseconds reply_grace{5000};
  // Time for a reply that came just in time to be pasted and stored.
  std::chrono::milliseconds settle_limit{5500};
  std::chrono::milliseconds paste_fetch_limit{5500};
  std::chrono::milliseconds clipboard_handover{1000};
  std::chrono::milliseconds handover_limit{5700};
  // The end of the program's own tear-down; the system takes the moment
  // left of the 6 s to end the process.
  std::chrono::milliseconds exit_limit{5800};
};

// The quit's last word on time: from its construction at the quit on, a
// watchdog thread ends the process with `exit_code` at `deadline` unless the
// deadline is dropped first (the tear-down is done). Whatever still waits
// then (a joined thread, a call to another process, the web engine) is named
// in the log by the step the tear-down was in. What must survive a quit is
// written before that: settings are replaced whole, the history is
// committed, the CapsLock key is given back first.
class QuitDeadline {
 public:
  using ForceExit = std::function<void(int exit_code)>;
  // `force_exit` ends the process; by default at once, without running
  // anything more of it (its streams are flushed).
  QuitDeadline(std::chrono::steady_clock::time_point deadline, int exit_code, ForceExit force_exit = {});
  // The tear-down is done: the watchdog stands down.
  ~QuitDeadline();
  QuitDeadline(const QuitDeadline&) = delete;
  QuitDeadline& operator=(const QuitDeadline&) = delete;

  // What the tear-down does from now on, for the log line of a forced end.
  void step(std::string_view name);

 private:
  void watch(std::chrono::steady_clock::time_point deadline, int exit_code, const ForceExit& force_exit);

  Mutex m_mutex;
  ConditionVariable m_changed;
  bool m_done GUARDED_BY(m_mutex) = false;
  std::string m_step GUARDED_BY(m_mutex) = "starting to quit";
  std::thread m_watchdog;  // last: started once everything above exists
};

// How long the clipboard manager may take to take the clipboard over, from
// `now`: `clipboard_handover`, within `handover_limit` of the quit.
std::chrono::milliseconds clipboard_handover_time(std::chrono::steady_clock::time_point quit_at,
                                                  std::chrono::steady_clock::time_point now,
                                                  QuitLimits limits = {});

QuitOutcome end_dictation_for_quit(Recorder& recorder, AppHandle& app,
                                   std::chrono::steady_clock::time_point quit_at,
                                   const std::function<void()>& cancel_requests, QuitLimits limits = {});

}  // namespace velmora
