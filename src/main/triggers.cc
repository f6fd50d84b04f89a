/*
 * Carries out the dictation triggers: every path reads the recorder's state and then starts a
 * recording through start or ends it through stop, each taking a fresh settings snapshot and model
 * folder, so a settings change applies from the next start or stop. The key handlers check that
 * they run on the strand; toggle_recording and retry_dictation post their work there instead,
 * wrapped by m_token so a task still queued when the triggers are destroyed does nothing. Results
 * go to a callback: the command's answer, the retry's caller, or a log line.
 */
#include "main/triggers.h"

#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "main/app_state.h"
#include "main/startup.h"
#include "recorder/recorder.h"
#include "shell/shell.h"

namespace velmora {

Triggers::Triggers(AppState& state, PipelineServices pipeline, Strand& strand)
    : m_state(state), m_pipeline(std::move(pipeline)), m_strand(strand) {}

Result<void> Triggers::start(bool silence_stop) {
  // Only this copy is changed; the shared settings keep their silence value.
  Settings settings = m_state.settings.snapshot();
  // A recording held by a key never stops on silence.
  if (!silence_stop) settings.vad_silence_ms = 0;
  // The model folder comes from the same snapshot, so both agree for this recording.
  const auto model_dir = resolve_model_dir(settings, m_state.data_dir);
  return m_state.recorder->start_recording(m_state.services.shell, settings, model_dir);
}

// The recording ends here and now; a token renewal waits for the pipeline's
// blocking step, so the microphone never stays open through a network round trip.
void Triggers::stop(std::optional<RecordingId> only, std::function<void(Result<std::string>)> done) {
  // A new snapshot is taken at stop too, so the transcription uses the settings as they are when
  // the recording ends, not when it began.
  Settings settings = m_state.settings.snapshot();
  const auto model_dir = resolve_model_dir(settings, m_state.data_dir);
  // `only` is nullopt from the key and toggle paths, or the recording's id from stop_requested.
  stop_and_transcribe(*m_state.recorder, m_pipeline, m_state.services.shell, std::move(settings),
                      m_state.data_dir, model_dir, std::move(done), only);
}

void Triggers::toggle_dictation(std::function<void(Result<std::string>)> done) {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::toggle_dictation");
  switch (m_state.recorder->recorder_state()) {
    case RecorderState::Transcribing:
      return done(Error{"Currently transcribing, please wait"});
    case RecorderState::Ready: {
      // The toggle passes true, so a toggled recording may end on silence, unlike the held-key
      // paths, which pass false.
      auto started = start(true);
      // Success becomes the text "recording"; a failed start's error is moved into the callback's
      // result.
      return done(started ? Result<std::string>(std::string("recording"))
                          : Result<std::string>(std::move(started).take_error()));
    }
    case RecorderState::Recording:
      return stop(std::nullopt, std::move(done));
  }
}

void Triggers::toggle_recording(CommandCall call) {
  // Queued rather than run here, so the toggle takes its place in order with the key handlers on
  // the strand.
  m_strand.post(m_token.bind([this, respond = std::move(call.respond)]() mutable {
    toggle_dictation([respond = std::move(respond)](Result<std::string> result) {
      // A success answers with the text as a JSON string: "recording" when started, the
      // transcription when stopped.
      respond(result ? CommandAnswer(OrderedJson(*result)) : CommandAnswer(std::move(result).take_error()));
    });
  }));
}

void Triggers::retry_dictation(RecordingId recording, std::function<void(Result<std::string>)> done) {
  // `recording` is captured by value, so the id survives until the task runs.
  m_strand.post(m_token.bind([this, recording, done = std::move(done)]() mutable {
    Settings settings = m_state.settings.snapshot();
    const auto model_dir = resolve_model_dir(settings, m_state.data_dir);
    retry_failed_dictation(*m_state.recorder, m_pipeline, m_state.services.shell, std::move(settings),
                           m_state.data_dir, model_dir, recording,
                           [done = std::move(done)](Result<std::string> result) {
                             // Only the character count of the retried text is logged, never the
                             // text.
                             if (result)
                               log_info("Try again: {} chars", utf8_length(*result));
                             else
                               log_error("Try again: {}", result.error());
                             done(std::move(result));
                           });
  }));
}

// What was said is never logged, only its length; a start logs its state word.
void Triggers::handle_toggle_hotkey() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_toggle_hotkey");
  // The state is read before the toggle changes it: when Ready, the result is the word "recording"
  // and is logged as is; otherwise it is dictated text and only its length is logged.
  const bool starting = m_state.recorder->recorder_state() == RecorderState::Ready;
  toggle_dictation([starting](Result<std::string> result) {
    if (!result)
      log_error("Toggle error: {}", result.error());
    else if (starting)
      log_info("Toggle result: {}", *result);
    else
      log_info("Toggle result: {} chars", utf8_length(*result));
  });
}

void Triggers::handle_ptt_pressed() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_ptt_pressed");
  const auto state = m_state.recorder->recorder_state();
  log_info("PTT pressed, current state: {}", recorder_state_text(state));
  // A press while Recording or Transcribing is ignored, so a repeated press never starts a second
  // recording.
  if (state != RecorderState::Ready) return;
  if (auto started = start(false); started)
    log_info("Recording started");
  else
    log_error("Start recording error: {}", started.error());
}

void Triggers::handle_ptt_released() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_ptt_released");
  // A release with no recording running, for example after a failed start or a cap stop, does
  // nothing.
  if (m_state.recorder->recorder_state() != RecorderState::Recording) return;
  stop(std::nullopt, [](Result<std::string> result) {
    if (result)
      log_info("Transcription: {} chars", utf8_length(*result));
    else
      log_error("Transcription error: {}", result.error());
  });
}

void Triggers::handle_capslock_press() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_capslock_press");
  const auto state = m_state.recorder->recorder_state();
  log_info("CapsLock press listener fired (recorder state: {})", recorder_state_text(state));
  // Unlike push-to-talk, a skipped CapsLock start is logged as an error.
  if (state != RecorderState::Ready) {
    log_error("CapsLock press: recorder not Ready, skipping start");
    return;
  }
  if (auto started = start(false); !started) log_error("CapsLock start_recording: {}", started.error());
}

void Triggers::handle_capslock_release() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_capslock_release");
  if (m_state.recorder->recorder_state() != RecorderState::Recording) return;
  stop(std::nullopt, [](Result<std::string> result) {
    if (result)
      log_info("CapsLock transcription: {} chars", utf8_length(*result));
    else
      log_error("CapsLock stop_and_transcribe: {}", result.error());
  });
}

void Triggers::stop_requested(std::optional<RecordingId> requested, const char* label) {
  // Both sides are optional ids: a request for recording 7 while 8 is running, or while nothing
  // is, stops nothing.
  if (!requested || m_state.recorder->recording_in_progress() != requested) return;
  stop(requested, [label](Result<std::string> result) {
    if (result)
      log_info("{}: {} chars", label, utf8_length(*result));
    else
      log_error("{} error: {}", label, result.error());
  });
}

void Triggers::handle_vad_auto_stop() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_vad_auto_stop");
  // Only the recording whose watcher asked may be stopped.
  stop_requested(m_state.recorder->take_auto_stop_request(), "VAD auto-stop");
}

void Triggers::handle_cap_stop() {
  VELMORA_CHECK_RUNS_TASKS_HERE(m_strand, "Triggers::handle_cap_stop");
  // The cap request goes through the same id check, so a cap that arrives after the recording
  // already ended stops nothing.
  stop_requested(m_state.recorder->take_cap_stop_request(), "Recording cap stop");
}

}  // namespace velmora
