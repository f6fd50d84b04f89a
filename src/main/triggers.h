// The roads into a dictation: the toggle shortcut and the overlay button,
// push-to-talk, CapsLock held, the silence auto-stop and the recording's cap. Each reads the
// recorder's state, takes a fresh copy of the settings, and starts or stops.
// The handlers run on the trigger strand, one after another in the order the
// desktop reported them, so a key's release never overtakes its press.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"
#include "base/strand.h"
#include "recorder/pipeline.h"
#include "shell/command_call.h"

namespace velmora {

struct AppState;

class Triggers {
 public:
  // `strand` orders every trigger task; it and the pipeline's services
  // outlive the triggers.
  Triggers(AppState& state, PipelineServices pipeline, Strand& strand);
  ~Triggers() { m_token.invalidate_and_wait(); }

  // Ready: start ("recording"); Recording: stop (the final text);
  // Transcribing: "Currently transcribing, please wait". On the strand.
  void toggle_dictation(std::function<void(Result<std::string>)> done);
  // The command of the overlay button: queues the toggle on the strand.
  void toggle_recording(CommandCall call);

  // A failed dictation's "Try again": sends the kept audio of `recording`
  // once more (retry_failed_dictation), queued on the strand; `done` gets
  // its text or the error text.
  void retry_dictation(RecordingId recording, std::function<void(Result<std::string>)> done);

  // Where every trigger task goes.
  Strand& strand() { return m_strand; }
  // `handler` as a task for the strand, dropped once the triggers are gone.
  PostedTask bound(void (Triggers::*handler)()) {
    return m_token.bind([this, handler] { (this->*handler)(); });
  }

  // The handlers, each run as a task of the strand.
  void handle_toggle_hotkey();
  void handle_ptt_pressed();
  void handle_ptt_released();
  void handle_capslock_press();
  void handle_capslock_release();
  void handle_vad_auto_stop();
  // The recording reached the capture's cap: it ends there, however it was
  // started; a key held for it is then released into a recorder not
  // Recording, which does nothing.
  void handle_cap_stop();

 private:
  Result<void> start(bool silence_stop);
  void stop(std::optional<RecordingId> only, std::function<void(Result<std::string>)> done);
  // Stops `requested` when it is still the recording in progress; a late
  // request for a recording that already ended stops nothing.
  void stop_requested(std::optional<RecordingId> requested, const char* label);

  AppState& m_state;
  PipelineServices m_pipeline;
  Strand& m_strand;
  OwnerToken m_token;  // a queued toggle finds the triggers still there, or does nothing
};

}  // namespace velmora
