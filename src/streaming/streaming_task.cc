/*
 * Runs one recording's watcher as a chain of runtime tasks. Each pass runs tick_ms after it is
 * scheduled and takes a snapshot under the capture lock. It skips the work when no new audio has
 * arrived, and otherwise runs the silence test on the blocking pool. A stop ends the chain after
 * the auto-stop is requested and emitted. Otherwise a partial transcription may follow before the
 * next pass is scheduled. Every task holds a shared pointer to the Watcher, and each step
 * schedules the next, so the steps never overlap.
 */
#include "streaming/streaming_task.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "base/exception_text.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "streaming/silence.h"

namespace velmora {

namespace {

// What the blocking part of a pass found.
struct Analysis {
  // Set when the detector threw; the error is logged and the next pass is scheduled.
  std::optional<std::string> join_error;
  std::optional<std::uint64_t> stop_after_silence_ms;
};

class Watcher : public std::enable_shared_from_this<Watcher> {
 public:
  // m_detector reads m_job.config, which works because m_job is declared, and so initialised,
  // before it.
  Watcher(Runtime& runtime, StreamingJob job)
      : m_runtime(runtime),
        m_job(std::move(job)),
        m_start(runtime.now()),
        m_detector(m_job.config.rms_threshold, m_job.config.silence_ms) {}

  void schedule() {
    m_runtime.run_after(std::chrono::milliseconds(m_job.config.tick_ms),
                        detached([self = shared_from_this()] { self->pass(); }));
  }

 private:
  void pass() {
    // A set stop flag ends the chain, because no further pass is scheduled.
    if (m_job.stop->load()) return;

    // The recording is read where the capture keeps it; only the conversion
    // of its last partial chunk is made for the pass, so the audio callback,
    // which takes the same sample lock, waits for little however long the
    // recording runs.
    std::optional<RecordingSnapshot> snapshot;
    {
      MutexLock lock(m_job.capture->mutex);
      snapshot = m_job.capture->capture->snapshot_samples();
    }
    if (!snapshot) return schedule();

    // The device length in ms: 96 000 samples at 48 kHz stereo gives 96 000 * 1000 / 96 000 = 1000
    // ms. A zero product is replaced by 1 so the division never fails.
    std::uint64_t divisor = std::uint64_t{snapshot->device_rate} * snapshot->device_channels;
    if (divisor == 0) divisor = 1;
    const std::uint64_t length_ms = snapshot->device_samples * std::uint64_t{1000} / divisor;
    // No new audio since the last pass: nothing to test again.
    if (length_ms == m_last_length_ms) return schedule();
    m_last_length_ms = length_ms;

    auto self = shared_from_this();
    m_runtime.run_blocking_then(
        detached([self, snapshot = std::move(*snapshot)]() mutable -> Analysis {
          try {
            self->m_detector.update(std::move(snapshot));
            return {.stop_after_silence_ms = self->m_detector.check()};
          } catch (...) {
            return {.join_error = exception_text(std::current_exception())};
          }
        }),
        detached([self](Analysis analysis) { self->after_analysis(std::move(analysis)); }));
  }

  void after_analysis(Analysis analysis) {
    if (analysis.join_error) {
      log_error("streaming join error: {}", *analysis.join_error);
      return schedule();
    }
    if (analysis.stop_after_silence_ms) {
      // The optional callback runs first, then the event carries the trailing silence in ms. No
      // further pass is scheduled.
      if (m_job.request_auto_stop) m_job.request_auto_stop(m_job.config.recording);
      m_job.app->emit("recording://auto-stop", Json(*analysis.stop_after_silence_ms));
      return;  // the watcher's work is done
    }
    if (!m_job.config.partials) return schedule();

    TranscribeOptions options;
    options.language = m_job.config.language;
    options.prompt = m_job.config.prompt;
    options.hint = std::nullopt;
    options.effort = 1;
    auto self = shared_from_this();
    m_runtime.run_blocking_then(
        detached([self, samples = m_detector.joined(), options]() mutable -> Result<std::string> {
          try {
            auto& engine = *self->m_job.engine;
            VELMORA_TRY(engine.prepare(self->m_job.config.model_dir));
            return engine.transcribe(std::move(samples), std::move(options));
          } catch (...) {
            return fail("Transcription join error: {}", exception_text(std::current_exception()));
          }
        }),
        detached([self](Result<std::string> partial) { self->after_partial(std::move(partial)); }));
  }

  void after_partial(Result<std::string> partial) {
    if (!partial) {
      log_error("streaming inference error: {}", partial.error());
      return schedule();
    }
    const std::string text(trim_white_space(*partial));
    // Blank or repeated partials are not emitted, and elapsed_ms is clamped at zero.
    if (!text.empty() && text != m_last_partial) {
      m_last_partial = text;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_runtime.now() - m_start);
      Json payload;
      payload["text"] = text;
      payload["elapsed_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
      m_job.app->emit("transcription://partial", payload);
    }
    schedule();
  }

  Runtime& m_runtime;
  StreamingJob m_job;
  std::chrono::steady_clock::time_point m_start;
  std::uint64_t m_last_length_ms = 0;
  std::string m_last_partial;
  SilenceDetector m_detector;
};

}  // namespace

void streaming_task(Runtime& runtime, StreamingJob job) {
  // The Watcher must be owned by a shared_ptr before schedule, because shared_from_this needs an
  // owner.
  std::make_shared<Watcher>(runtime, std::move(job))->schedule();
}

StreamingLauncher streaming_launcher(Runtime& runtime) {
  // The runtime is captured by reference, so it must outlive the launcher and every watcher it
  // starts.
  return [&runtime](StreamingJob job) { streaming_task(runtime, std::move(job)); };
}

}  // namespace velmora
