/*
 * Runs the dictation state machine (Ready, Recording, Transcribing) over one shared microphone
 * capture. start_recording moves Ready to Recording under the state lock, starts capturing under
 * the capture lock, and may launch a silence watcher whose stop flag is kept in m_streaming_stop.
 * The pipeline then calls begin_transcribing, stop_streaming_task, stop_capture and
 * finish_transcribing in that order. The capture's cap callback and the watcher record their stop
 * requests in slots tagged with a recording number, so the pipeline can tell a stale request from
 * the current recording. close ends new starts, and wait_until_ready sleeps on a condition that
 * every return to Ready signals.
 */
#include "recorder/recorder.h"

#include <fmt/format.h>

#include <utility>

namespace velmora {

namespace {

void emit_state(AppHandle& app, RecorderState state) {
  // Sends the state's text form as a JSON string, so listeners get exactly "Ready", "Recording" or
  // "Transcribing".
  app.emit("recording-state", Json(std::string(recorder_state_text(state))));
}

}  // namespace

std::string_view recorder_state_text(RecorderState state) {
  switch (state) {
    case RecorderState::Ready:
      return "Ready";
    case RecorderState::Recording:
      return "Recording";
    case RecorderState::Transcribing:
      return "Transcribing";
  }
  // Reached only for a value outside the three enumerators, which is reported as Ready.
  return "Ready";
}

std::string overlay_mic_class(RecorderState state) {
  switch (state) {
    case RecorderState::Ready:
      return "mic";
    case RecorderState::Recording:
      return "mic recording";
    case RecorderState::Transcribing:
      return "mic transcribing";
  }
  return "mic";
}

void set_overlay_mic_class(AppHandle& app, RecorderState state) {
  const std::string script =
      fmt::format("document.getElementById('mic').className = '{}';", overlay_mic_class(state));
  // The script is built once and run in each window whose label starts with "overlay"; the result
  // of eval_script is not checked.
  for (const auto& label : app.window_labels()) {
    if (label.starts_with("overlay")) app.eval_script(label, script);
  }
}

std::string cap_stop_notice(std::uint64_t cap_seconds) {
  // A whole number of minutes is shown in minutes: 300 gives "5-minute" and 90 gives "90-second";
  // 0 also divides evenly and gives "0-minute".
  const std::string limit = cap_seconds % 60 == 0 ? fmt::format("{}-minute", cap_seconds / 60)
                                                  : fmt::format("{}-second", cap_seconds);
  return fmt::format("The recording stopped at its {} limit; what was said until then is being transcribed.",
                     limit);
}

// The capture is wrapped so that watchers launched later can share the same object and its mutex
// through StreamingJob.
Recorder::Recorder(std::shared_ptr<TranscriptionEngine> engine, std::shared_ptr<LearningDb> db,
                   std::unique_ptr<AudioCapture> capture, StreamingLauncher launch_streaming)
    : m_capture(std::make_shared<LockedCapture>(std::move(capture))),
      m_engine(std::move(engine)),
      m_db(std::move(db)),
      m_launch_streaming(std::move(launch_streaming)) {}

RecorderState Recorder::recorder_state() const {
  MutexLock lock(m_state_mutex);
  return m_state;
}

std::shared_ptr<TranscriptionEngine> Recorder::current_engine() const {
  MutexLock lock(m_engine_mutex);
  return m_engine;
}

Result<void> Recorder::prewarm_capture(const std::string& microphone) {
  MutexLock lock(m_capture->mutex);
  return m_capture->capture->open_input_stream(microphone);
}

void Recorder::teardown_capture() {
  MutexLock lock(m_capture->mutex);
  m_capture->capture->teardown_input_stream();
}

Result<void> Recorder::start_recording(std::shared_ptr<AppHandle> app, const Settings& settings,
                                       const std::filesystem::path& model_dir) {
  // Stays 0 unless the capture starts; the watcher config below is only built after a successful
  // start.
  RecordingId recording = 0;
  Result<void> started = success();
  {
    MutexLock state_lock(m_state_mutex);
    if (m_closed) return fail("velmora is quitting");
    if (m_state != RecorderState::Ready) return fail("Already recording or transcribing");
    // Told on the capture's thread, which must not wait: the stop is the
    // trigger strand's, like any other.
    auto at_cap = [slot = m_cap_stop, app, next = m_recording + 1] {
      slot->ask(next);
      app->emit("recording://cap-reached", Json(next));
    };
    {
      // The capture lock is taken inside the state lock, in the declared order of state before
      // capture.
      MutexLock capture_lock(m_capture->mutex);
      started = m_capture->capture->start_capture(settings.microphone, std::move(at_cap));
    }
    if (started) {
      m_state = RecorderState::Recording;
      // m_recording starts at 0, so the first recording gets 1, matching the next value the cap
      // callback captured.
      recording = ++m_recording;
      // Starting a new recording drops the kept failed dictation, so a begin_retry for it then
      // fails.
      m_failed.reset();
    }
  }
  // On failure the state is still Ready and no number was used.
  if (!started) {
    // The microphone could not be opened (no sound server, no such device):
    // say why, or the user only sees nothing happen.
    app->emit("toast", Json(started.error()));
    return started;
  }

  // These are sent after the state lock is released; only the state change itself needed the lock.
  emit_state(*app, RecorderState::Recording);
  set_overlay_mic_class(*app, RecorderState::Recording);

  auto engine = current_engine();
  // The engine is asked only when captions are on.
  const bool partials = settings.streaming_captions && engine && engine->supports_partials();
  // With no silence auto-stop and no partial captions, no watcher is launched and no stop flag is
  // stored.
  if (settings.vad_silence_ms == 0 && !partials) return success();

  // tick_ms and rms_threshold are fixed here; only the prompt, language, silence time and partials
  // come from the settings.
  StreamingConfig config{
      .model_dir = model_dir,
      .prompt = settings.initial_prompt,
      .language = settings.language,
      .tick_ms = 700,
      .silence_ms = settings.vad_silence_ms,
      .rms_threshold = 0.005f,
      .partials = partials,
      .recording = recording,
  };
  // A new flag for each recording, shared by the watcher's job and m_streaming_stop so the
  // pipeline can end that watcher.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Without a launcher the flag is still stored below, but nothing reads it.
  if (m_launch_streaming) {
    m_launch_streaming(StreamingJob{
        .app = app,
        .capture = m_capture,
        .engine = engine,
        .config = std::move(config),
        .stop = stop,
        .request_auto_stop = [slot = m_auto_stop](RecordingId id) { slot->ask(id); },
    });
  }

  std::shared_ptr<std::atomic<bool>> replaced;
  {
    MutexLock lock(m_streaming_mutex);
    // The swap happens under the streaming lock alone; the state lock was released above.
    replaced = std::exchange(m_streaming_stop, stop);
  }
  // A flag still in place belongs to a recording whose stop came before its
  // flag was stored: that watcher has nothing left to watch.
  if (replaced) replaced->store(true);
  // The same race for this recording: a stop between the state change above
  // and storing the flag found no flag to set.
  if (recording_in_progress() != recording) stop->store(true);
  return success();
}

// A recording's number is reported only while Recording, so after begin_transcribing or close this
// gives none.
std::optional<RecordingId> Recorder::recording_in_progress() const {
  MutexLock lock(m_state_mutex);
  if (m_state != RecorderState::Recording) return std::nullopt;
  return m_recording;
}

// take empties the slot, so a second call gives none until the watcher asks again.
std::optional<RecordingId> Recorder::take_auto_stop_request() { return m_auto_stop->take(); }

std::optional<RecordingId> Recorder::take_cap_stop_request() { return m_cap_stop->take(); }

Result<RecordingId> Recorder::begin_transcribing(AppHandle& app, std::optional<RecordingId> only) {
  MutexLock lock(m_state_mutex);
  // For example, an auto-stop request left over from recording 3 while recording 4 runs fails here
  // and leaves recording 4 untouched.
  if (m_state != RecorderState::Recording || (only && *only != m_recording)) {
    return fail("Not currently recording");
  }
  m_state = RecorderState::Transcribing;
  emit_state(app, RecorderState::Transcribing);
  set_overlay_mic_class(app, RecorderState::Transcribing);
  return m_recording;
}

void Recorder::stop_streaming_task() {
  std::shared_ptr<std::atomic<bool>> stop;
  {
    MutexLock lock(m_streaming_mutex);
    // Swapping in nullptr means a second call finds nothing to set. The flag itself is set after
    // the lock is released.
    stop = std::exchange(m_streaming_stop, nullptr);
  }
  if (stop) stop->store(true);
}

Result<RecordedAudio> Recorder::stop_capture(bool keep_stream_open) {
  MutexLock lock(m_capture->mutex);
  auto audio = m_capture->capture->stop_capture();
  // The teardown runs whether or not stop_capture succeeded, because the result is only returned
  // afterwards.
  if (!keep_stream_open) m_capture->capture->teardown_input_stream();
  return audio;
}

void Recorder::finish_transcribing(AppHandle& app, const std::optional<std::string>& toast,
                                   std::optional<ToastAction> action) {
  MutexLock lock(m_state_mutex);
  // Set to Ready whatever the previous state was.
  m_state = RecorderState::Ready;
  emit_state(app, RecorderState::Ready);
  set_overlay_mic_class(app, RecorderState::Ready);
  // Once quitting, nobody is left to read it (and the failure is the quit's).
  if (toast && !m_closed) app.emit("toast", toast_payload({*toast, std::move(action)}));
  // Wakes every wait_until_ready caller, which then rechecks the state.
  m_state_changed.notify_all();
}

void Recorder::keep_failed_dictation(FailedDictation failed) {
  MutexLock lock(m_state_mutex);
  m_failed = std::move(failed);
}

std::optional<RecordingId> Recorder::failed_dictation() const {
  MutexLock lock(m_state_mutex);
  if (!m_failed) return std::nullopt;
  return m_failed->recording;
}

Result<FailedDictation> Recorder::begin_retry(AppHandle& app, RecordingId recording) {
  MutexLock lock(m_state_mutex);
  if (m_closed) return fail("velmora is quitting");
  if (m_state != RecorderState::Ready) return fail("Already recording or transcribing");
  // Either nothing is kept or the kept dictation belongs to a different recording.
  if (!m_failed || m_failed->recording != recording) return fail("That dictation is no longer kept.");
  m_state = RecorderState::Transcribing;
  emit_state(app, RecorderState::Transcribing);
  set_overlay_mic_class(app, RecorderState::Transcribing);
  // Moved out and reset, so a second retry of the same recording fails with "no longer kept".
  FailedDictation taken = std::move(*m_failed);
  m_failed.reset();
  return taken;
}

RecorderState Recorder::close(AppHandle& app) {
  RecorderState found = RecorderState::Ready;
  {
    MutexLock lock(m_state_mutex);
    m_closed = true;
    found = m_state;
    // m_closed is set even on this early return. A dictation in Transcribing reaches Ready later
    // through finish_transcribing, which signals the waiters.
    if (found != RecorderState::Recording) return found;
    m_state = RecorderState::Ready;
    emit_state(app, RecorderState::Ready);
    set_overlay_mic_class(app, RecorderState::Ready);
    m_state_changed.notify_all();
  }
  // A stop that comes now finds Ready and takes nothing.
  stop_streaming_task();
  // The capture lock is taken only after the state lock is released, and the audio is dropped, not
  // returned.
  MutexLock lock(m_capture->mutex);
  m_capture->capture->drop_capture();
  return found;
}

bool Recorder::wait_until_ready(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(m_state_mutex);
  while (m_state != RecorderState::Ready)
    if (!m_state_changed.wait_until(lock, deadline)) return m_state == RecorderState::Ready;
  return true;
}

std::unique_ptr<Recorder> new_recorder(std::shared_ptr<TranscriptionEngine> engine,
                                       std::shared_ptr<LearningDb> db,
                                       std::shared_ptr<CaptureBackend> backend,
                                       StreamingLauncher launch_streaming,
                                       AudioCapture::Options capture_options) {
  // Builds the AudioCapture from the backend and options, then hands ownership of it to the
  // Recorder.
  return std::make_unique<Recorder>(std::move(engine), std::move(db),
                                    new_audio_capture(std::move(backend), capture_options),
                                    std::move(launch_streaming));
}

}  // namespace velmora
