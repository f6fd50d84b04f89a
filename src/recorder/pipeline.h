// The dictation pipeline: ends the current recording and delivers its text.
// Recording -> Transcribing, stop the watcher and the capture, convert the
// audio to 16 kHz (blocking pool), keep it as a clip when asked, read the
// application in front, its profile and (in browsers) the focused field, build
// the prompt, transcribe (blocking pool; a long recording in pieces), run the
// text steps, report usage, announce, paste or copy, store the dictation,
// start the auto-learn watcher, and back to Ready. Every dictation, whatever
// started it, ends here.
//
// Threads: stop_and_transcribe is called on a runtime task; it ends the
// capture before it returns, and returns once it has handed work to the
// blocking pool; the rest runs as continuations
// on task workers, and `done` is called exactly once, on a task worker (or on
// the calling thread when the recorder is not Recording). The recorder, the
// runtime and every service here must outlive the run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/app_context.h"
#include "base/events.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "desktop/accessibility.h"
#include "desktop/clipboard_insertion.h"
#include "desktop/foreground.h"
#include "desktop/raw_input.h"
#include "desktop/text_clipboard.h"
#include "recorder/recorder.h"
#include "settings/settings.h"
#include "spoken/placeholders.h"
#include "transcribe/engine.h"

namespace velmora {

// Sends one usage event (main wires Analytics::track_event); returns at once.
using UsageReporter = std::function<void(const std::string& event, const std::string& distinct_id,
                                         std::map<std::string, Json> properties)>;
// Starts the auto-learn watcher for a stored, pasted dictation (main wires
// spawn_autolearn_watcher with its services); returns at once. `pasted_at`:
// the desktop's input once the paste's chord had gone out, when known.
using AutoLearnStarter =
    std::function<void(std::int64_t transcription_id, std::string pasted_text, std::optional<AppContext> app,
                       std::optional<InputMark> pasted_at)>;
// The ID token a dictation that took `snapshot` sends, renewed first when it
// is about to expire (main wires IdTokenRenewer::token_for_dictation).
// Blocking: called on the blocking pool once the recording has ended.
using CredentialSource = std::function<std::string(const Settings& snapshot)>;

// Tells the user once per run that dictations are not being kept in the
// history (a full disk, a read-only or newer database). Any thread.
class HistoryNotice {
 public:
  // True the first time only.
  bool first() { return !m_shown.exchange(true); }

 private:
  std::atomic<bool> m_shown{false};
};

struct PipelineServices {
  Runtime* runtime = nullptr;
  ForegroundWindowQuery* foreground = nullptr;
  AccessibilityReader* accessibility = nullptr;
  TextClipboard* clipboard = nullptr;     // the {{clipboard}} placeholder
  ClipboardInserter* inserter = nullptr;  // paste, "clipboard instead" and selection capture
  RawInput* input = nullptr;              // may be null: the watcher takes every change as the user's
  const LocalClock* local_clock = nullptr;
  UsageReporter track_event;                // may be empty: no usage events
  AutoLearnStarter start_autolearn;         // may be empty: no watcher
  CredentialSource credential;              // may be empty: the snapshot's own token
  HistoryNotice* history_notice = nullptr;  // may be null: the failure is only logged
  // Unix time of history rows and clip names.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
};

using StopDone = std::function<void(Result<std::string>)>;

// Ends the recording in progress and delivers its text; `done` receives the
// final text (possibly empty) or the error text, which was also shown as a
// toast unless it is "Not currently recording" from a recorder that was not
// Recording. A long recording of which some pieces failed delivers what was
// transcribed, and its toast says which stretch is missing and why; one of
// which every piece failed keeps its audio in the recorder, and its toast
// offers to send it again ("Try again": retry_dictation). `settings`
// is the copy taken when the stop was decided. With
// `only`, a recording other than that one is not stopped ("Not currently
// recording"): the silence auto-stop passes the recording its watcher saw.
void stop_and_transcribe(Recorder& recorder, const PipelineServices& services, std::shared_ptr<AppHandle> app,
                         Settings settings, std::filesystem::path data_dir, std::filesystem::path model_dir,
                         StopDone done, std::optional<RecordingId> only = std::nullopt);

// Sends the kept audio of `recording`, a dictation of which no piece could be
// transcribed, once more (Ready -> Transcribing), and delivers its text as
// stop_and_transcribe does: to where a dictation's text goes now, with one
// history row and one usage event, as if it had worked the first time; when
// no piece comes back again, the audio stays kept. Fails (with a toast) when
// the recorder is busy or that audio is no longer kept (Recorder::begin_retry).
// The threads are those of stop_and_transcribe.
void retry_failed_dictation(Recorder& recorder, const PipelineServices& services,
                            std::shared_ptr<AppHandle> app, Settings settings, std::filesystem::path data_dir,
                            std::filesystem::path model_dir, RecordingId recording, StopDone done);

// Number of samples of 16 kHz audio in whole milliseconds, saturating.
std::int64_t duration_ms_of(std::size_t samples_16k);

}  // namespace velmora
