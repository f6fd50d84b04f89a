// The silence watcher of one recording: every tick_ms it reads the 16 kHz
// audio captured so far and, when auto-stop is on, emits
// "recording://auto-stop" (the trailing silence in ms) once the user has
// spoken and then been silent for silence_ms; with partial transcripts wanted
// it also sends "transcription://partial". It never touches the recorder's
// state or stops the capture: the trigger that hears the auto-stop does.
//
// Threads: the watcher runs as tasks on the runtime; the silence test and
// partial transcription run on the blocking pool. It takes the capture lock
// only to take a snapshot of the recording, which copies little. It ends at
// the first pass after its stop flag was set, or after it asked for the stop.
#pragma once

#include "base/runtime.h"
#include "recorder/recorder.h"

namespace velmora {

// Starts the watcher; returns at once. The runtime must outlive it.
void streaming_task(Runtime& runtime, StreamingJob job);

// The recorder's launcher of watchers on `runtime`.
StreamingLauncher streaming_launcher(Runtime& runtime);

}  // namespace velmora
