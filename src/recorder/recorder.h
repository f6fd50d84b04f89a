// The dictation engine's one object: the recording state machine (Ready,
// Recording, Transcribing), the microphone capture, the transcription engine,
// the learning database the pipeline writes to, and the stop flag of the
// current recording's silence watcher.
//
// Threads: every operation may be called from any thread. start_recording and
// the pipeline (pipeline.h) run on runtime tasks; prewarm_capture and
// teardown_capture on the main thread; recorder_state anywhere.
//
// Locks: `state` before `capture`, and `state` before `streaming_stop`; only
// start_recording holds two at once. No operation takes `state` while it holds
// `capture`. Events and overlay scripts that go with a state change are sent
// through the application handle, which must post and return (never wait for
// the main loop): the pipeline sends them with `state` held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/capture.h"
#include "base/events.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/toast.h"
#include "db/learning_db.h"
#include "settings/settings.h"
#include "transcribe/engine.h"

namespace velmora {

enum class RecorderState { Ready, Recording, Transcribing };

// "Ready", "Recording", "Transcribing": the form the state leaves the process in.
std::string_view recorder_state_text(RecorderState state);

// Numbers the recordings of the process from 1, so a late signal about one
// recording can be told apart from the recording in progress.
using RecordingId = std::uint64_t;

// The microphone capture behind the lock that the recorder and the silence
// watcher share. The sound system's thread never takes this lock.
struct LockedCapture {
  explicit LockedCapture(std::unique_ptr<AudioCapture> capture) : capture(std::move(capture)) {}
  Mutex mutex;
  std::unique_ptr<AudioCapture> capture GUARDED_BY(mutex);
};

// The parameters of one recording's silence watcher, copied from the settings
// when the recording starts so a change made meanwhile does not reach it.
struct StreamingConfig {
  std::filesystem::path model_dir;
  std::string prompt;
  std::string language;
  std::uint64_t tick_ms = 700;
  std::uint64_t silence_ms = 0;  // 0: no auto-stop
  float rms_threshold = 0.005f;
  bool partials = false;
  RecordingId recording = 0;  // the recording the watcher belongs to

  bool operator==(const StreamingConfig&) const = default;
};

// Everything one recording's watcher works with.
struct StreamingJob {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<LockedCapture> capture;
  std::shared_ptr<TranscriptionEngine> engine;
  StreamingConfig config;
  // Set by the pipeline when the recording ends; never cleared.
  std::shared_ptr<std::atomic<bool>> stop;
  // The watcher calls it with config.recording just before it emits
  // "recording://auto-stop", so the stop it asks for names its recording.
  std::function<void(RecordingId)> request_auto_stop;
};

// A dictation of which no piece could be transcribed (the relay down, the
// network gone): its 16 kHz audio, kept in memory only until the next
// recording starts, so that it can be sent once more.
struct FailedDictation {
  RecordingId recording = 0;
  std::shared_ptr<const std::vector<float>> samples;
  std::optional<std::filesystem::path> clip;  // the clip kept of it ("keep audio clips")
};

// Starts a watcher and returns at once (streaming/streaming_task.h gives the
// real one; tests record the jobs).
using StreamingLauncher = std::function<void(StreamingJob)>;

// "document.getElementById('mic').className = '...';" for every window whose
// label begins with "overlay"; failures are passed over.
void set_overlay_mic_class(AppHandle& app, RecorderState state);
std::string overlay_mic_class(RecorderState state);

// What the user is told when a recording stopped at the cap of `cap_seconds`.
std::string cap_stop_notice(std::uint64_t cap_seconds);

class Recorder {
 public:
  Recorder(std::shared_ptr<TranscriptionEngine> engine, std::shared_ptr<LearningDb> db,
           std::unique_ptr<AudioCapture> capture, StreamingLauncher launch_streaming);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  RecorderState recorder_state() const;
  // A new reference to the engine held.
  std::shared_ptr<TranscriptionEngine> current_engine() const;
  // Opens the input stream ahead of use; the open's error text unchanged.
  Result<void> prewarm_capture(const std::string& microphone);
  // Closes the input stream, also during a recording (whose stop then fails).
  void teardown_capture();

  // Ready -> Recording: opens the stream if needed and starts capturing from
  // settings.microphone, emits "recording-state" "Recording", sets the
  // overlays' class, and starts the silence watcher when vad_silence_ms is
  // above 0 or partial transcripts are wanted. The failed dictation kept
  // before is dropped. A recording that reaches the
  // capture's cap asks for its stop: it emits "recording://cap-reached" with
  // its number, once, from the capture's thread. Fails with "Already recording
  // or transcribing", "velmora is quitting" once closed, or the capture's
  // error text; the state then stays, and the capture's error is also shown
  // as a "toast".
  Result<void> start_recording(std::shared_ptr<AppHandle> app, const Settings& settings,
                               const std::filesystem::path& model_dir);

  // The recording that is being recorded now; none unless Recording.
  std::optional<RecordingId> recording_in_progress() const;
  // The recording whose watcher last asked for an auto-stop, taken out (the
  // next call gives none). Hand it to stop_and_transcribe as the only
  // recording to stop, so a late or stale request stops nothing.
  std::optional<RecordingId> take_auto_stop_request();
  // The same for the recording that last reached the cap.
  std::optional<RecordingId> take_cap_stop_request();

  const std::shared_ptr<LearningDb>& db() const { return m_db; }
  const std::shared_ptr<LockedCapture>& capture() const { return m_capture; }

  // ---- the steps of stop_and_transcribe (pipeline.cc) ----

  // Recording -> Transcribing, with its event and overlay scripts sent under
  // the state lock. "Not currently recording" when not Recording, or when
  // `only` names another recording; nothing changes then.
  Result<RecordingId> begin_transcribing(AppHandle& app, std::optional<RecordingId> only);
  // Asks the current recording's watcher, if any, to end.
  void stop_streaming_task();
  // Stops capturing and hands out the audio. Without pre-warm the stream is
  // closed as well, also when the stop failed, so the microphone is released.
  Result<RecordedAudio> stop_capture(bool keep_stream_open);
  // Transcribing -> Ready with its event and overlay scripts, and the toast
  // (a failure's text, or what a dictation misses; with `action` as its
  // button) unless quitting, all under the state lock.
  void finish_transcribing(AppHandle& app, const std::optional<std::string>& toast,
                           std::optional<ToastAction> action = std::nullopt);

  // ---- a dictation sent again (pipeline.cc) ----

  // Keeps `failed` in place of any kept before, until the next recording starts.
  void keep_failed_dictation(FailedDictation failed);
  // The recording whose audio is kept; none when none is.
  std::optional<RecordingId> failed_dictation() const;
  // Ready -> Transcribing, as begin_transcribing, with the kept dictation of
  // `recording` taken out. Fails with "velmora is quitting", "Already
  // recording or transcribing", or "That dictation is no longer kept." (a
  // newer one has started, or it was sent again); nothing changes then.
  Result<FailedDictation> begin_retry(AppHandle& app, RecordingId recording);

  // ---- quitting (quit.h) ----

  // From now on no recording starts. A recording in progress is dropped: the
  // state returns to Ready (with its event and overlay scripts), its watcher
  // is stopped and its audio thrown away; nothing is sent. A dictation being
  // transcribed runs on. Gives the state found.
  RecorderState close(AppHandle& app);
  // Waits until the state is Ready or `deadline` has passed; whether it is Ready.
  bool wait_until_ready(std::chrono::steady_clock::time_point deadline) const;

 private:
  // The recording a stop was last asked for, by a thread beside the recorder.
  struct StopRequestSlot {
    Mutex mutex;
    std::optional<RecordingId> requested GUARDED_BY(mutex);
    void ask(RecordingId id) {
      MutexLock lock(mutex);
      requested = id;
    }
    std::optional<RecordingId> take() {
      MutexLock lock(mutex);
      return std::exchange(requested, std::nullopt);
    }
  };

  mutable Mutex m_state_mutex ACQUIRED_BEFORE(LockedCapture::mutex, m_streaming_mutex);
  mutable ConditionVariable m_state_changed;  // to Ready
  RecorderState m_state GUARDED_BY(m_state_mutex) = RecorderState::Ready;
  RecordingId m_recording GUARDED_BY(m_state_mutex) = 0;  // the latest recording started
  bool m_closed GUARDED_BY(m_state_mutex) = false;        // quitting: no recording starts
  std::optional<FailedDictation> m_failed GUARDED_BY(m_state_mutex);

  std::shared_ptr<LockedCapture> m_capture;

  mutable Mutex m_engine_mutex;
  std::shared_ptr<TranscriptionEngine> m_engine GUARDED_BY(m_engine_mutex);

  std::shared_ptr<LearningDb> m_db;

  Mutex m_streaming_mutex;
  std::shared_ptr<std::atomic<bool>> m_streaming_stop GUARDED_BY(m_streaming_mutex);

  StreamingLauncher m_launch_streaming;
  std::shared_ptr<StopRequestSlot> m_auto_stop = std::make_shared<StopRequestSlot>();
  std::shared_ptr<StopRequestSlot> m_cap_stop = std::make_shared<StopRequestSlot>();
};

std::unique_ptr<Recorder> new_recorder(std::shared_ptr<TranscriptionEngine> engine,
                                       std::shared_ptr<LearningDb> db,
                                       std::shared_ptr<CaptureBackend> backend,
                                       StreamingLauncher launch_streaming,
                                       AudioCapture::Options capture_options = {});

}  // namespace velmora
