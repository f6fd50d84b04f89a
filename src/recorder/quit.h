// What quitting does with the dictation in progress: one rule for the tray's
// Quit and a termination signal alike.
//  - No recording starts any more.
//  - A recording in progress is dropped: nothing is sent.
//  - A dictation past its recording is finished (pasted, stored) when its
//    reply comes within `reply_grace` of the quit; otherwise its requests are
//    aborted at once (`cancel_requests`) and it ends as failed: nothing is
//    pasted, stored or shown.
// Main thread, before the runtime goes down (the dictation's last steps run
// on it). Blocking: returns once the recorder is Ready, or `settle_limit`
// after the quit at the latest.
#pragma once

#include <chrono>
#include <functional>

#include "base/events.h"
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
};

QuitOutcome end_dictation_for_quit(Recorder& recorder, AppHandle& app,
                                   std::chrono::steady_clock::time_point quit_at,
                                   const std::function<void()>& cancel_requests, QuitLimits limits = {});

}  // namespace velmora
