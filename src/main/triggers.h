// The roads into a dictation: the toggle shortcut and the overlay button,
// push-to-talk, CapsLock held, and the silence auto-stop. Each reads the
// recorder's state, takes a fresh copy of the settings, and starts or stops.
// Every operation here runs on a runtime task.
#pragma once

#include <functional>
#include <string>

#include "base/command_call.h"
#include "base/result.h"
#include "recorder/pipeline.h"

namespace velmora {

struct AppState;

// Before a stop, renews the account's ID token when it is about to expire
// (blocking; empty: no renewal).
using CredentialRenewal = std::function<void(const Settings& snapshot)>;

class Triggers {
 public:
  Triggers(AppState& state, PipelineServices pipeline, CredentialRenewal renew = {});

  // Ready: start ("recording"); Recording: stop (the final text);
  // Transcribing: "Currently transcribing, please wait".
  void toggle_dictation(std::function<void(Result<std::string>)> done);
  // The command of the overlay button.
  void toggle_recording(CommandCall call);

  void handle_toggle_hotkey();
  void handle_ptt_pressed();
  void handle_ptt_released();
  void handle_capslock_press();
  void handle_capslock_release();
  void handle_vad_auto_stop();

 private:
  Result<void> start(bool silence_stop);
  void stop(std::optional<RecordingId> only, std::function<void(Result<std::string>)> done);

  AppState& m_state;
  PipelineServices m_pipeline;
  CredentialRenewal m_renew;
};

}  // namespace velmora
