// The parts of the microphone capture that its files share: the recording's
// state, which the capture, its capture thread and the sound system's data
// callback all touch, and the control of one capture thread's stream.
//
// One object in four files, one for each part:
//   capture.cc           the public AudioCapture: opening, starting, stopping
//   capture_stream.cc    StreamControl, and the capture thread that holds a
//                        stream open and reopens it after a failure
//   capture_preroll.cc   what a stream delivered just before a recording
//   capture_handover.cc  the buffers' way into the recording's converter, and
//                        the recording handed on at its end
// Only they include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "audio/capture.h"
#include "audio/capture_backend.h"
#include "audio/resample.h"
#include "audio/sample_chunks.h"
#include "base/mutex.h"
#include "base/result.h"

namespace velmora::detail {

// Where a recording begins: at a sample of one stream (counted as the
// stream's buffers count them).
struct StreamPlace {
  std::uint64_t stream = 0;
  std::uint64_t sample = 0;
};

// The newest samples a stream delivered while no recording ran, so that a
// recording can begin with the instant it was started at when the device's
// audio of that instant came just before (a device that delivers ahead of
// time, or a measure of what is on its way that is a little off).
class PreRoll {
 public:
  static constexpr std::uint64_t kMilliseconds = 250;

  void keep(std::uint64_t stream, const StreamConfig& format, std::uint64_t first_sample,
            std::span<const float> buffer);

  // The kept samples of `stream` in `format` from `from` on, as far back as
  // they are kept; none of another stream or format.
  std::span<const float> from(const StreamPlace& place, const StreamConfig& format) const;

  // Keeps everything that comes from now on, until clear().
  void hold();

  void clear();

 private:
  static std::size_t round_up(std::size_t count, std::size_t multiple);
  std::uint64_t end() const;

  std::uint64_t m_stream = 0;
  StreamConfig m_format;
  std::uint64_t m_first = 0;  // the place of m_samples[0] in its stream
  std::vector<float> m_samples;
  bool m_holding = false;
};

// The parts the capture thread and the data callback share with the capture.
struct CaptureShared {
  Mutex lock;
  // The current recording: converted as it comes.
  std::optional<Resampler16k> converter GUARDED_BY(lock);
  SampleChunks converted GUARDED_BY(lock);
  std::uint64_t captured GUARDED_BY(lock) = 0;  // interleaved samples taken in
  // The format of the recording and its number; a stream reopened in another
  // format does not feed it.
  StreamConfig format GUARDED_BY(lock);
  std::uint64_t recording_number GUARDED_BY(lock) = 1;
  // Where the recording begins; none: with whatever comes.
  std::optional<StreamPlace> start GUARDED_BY(lock);
  // Where it ends, once a stop has asked; none: it goes on.
  std::optional<StreamPlace> end GUARDED_BY(lock);
  // The place just after the newest buffer that came, which a stop waits on.
  StreamPlace reached GUARDED_BY(lock);
  // The recording holds as much as it may; whom to tell, until told.
  bool at_cap GUARDED_BY(lock) = false;
  CapReached on_cap GUARDED_BY(lock);
  ConditionVariable arrived;
  PreRoll pre_roll GUARDED_BY(lock);
  // Set and cleared under `lock`; read without it too.
  std::atomic<bool> recording{false};
  std::atomic<bool> overflowed{false};
};

// What the opener and one capture thread share. The opener asks for a stop or
// for a reopen now; the thread tells whether a stream runs and how its latest
// try to open one went; the error callback marks the running stream failed.
// Every stream the thread opens has a number of its own, so a late call from
// a stream that is gone changes nothing.
class StreamControl {
 public:
  // --- the opener

  void request_stop();

  // The running stream's format; none while no stream runs.
  std::optional<StreamConfig> live_format() const;

  bool ended() const;

  // The outcome of the first try, waiting at most `limit`.
  Result<StreamConfig> first_try(std::chrono::milliseconds limit);

  // Asks the thread to try to open a stream now, skipping the rest of its
  // wait, and waits at most `limit` for the outcome of a try begun after this
  // call.
  Result<StreamConfig> reopen_now(std::chrono::milliseconds limit);

  // Waits at most `limit` until the thread holds no stream any more.
  void wait_until_ended(std::chrono::milliseconds limit);

  // From now on small buffers, also for each stream the thread opens later,
  // and where in the running stream the device's audio of this instant lies.
  std::optional<StreamPlace> begin_recording();

  // Where in the running stream the device's audio of this instant lies.
  std::optional<StreamPlace> here();

  // Large buffers again: the stream runs on, delivering seldom.
  void end_recording();

  // --- the data and error callbacks, on the sound system's thread

  bool accepts(std::uint64_t stream) const;

  // Only marks it: the capture thread tells the recording's listener.
  void cap_reached();

  void stream_failed(std::uint64_t stream);

  // --- the capture thread

  // Waits `delay`, or less when a stop or a try is asked for; true on stop.
  bool wait_before_try(std::chrono::milliseconds delay);

  // The number of the stream this try opens. Its error callback may fire
  // before the try has ended.
  std::uint64_t begin_try();

  void try_ended(Result<StreamConfig> outcome);

  // The stream that runs now and its number, or none once it is to be closed.
  void set_stream(InputStream* stream, std::uint64_t number = 0);

  enum class Wake { Stop, Failed, CapReached };

  // Waits while the stream runs, until a stop is asked for, the stream fails
  // or a recording reached the cap (told once).
  Wake wait_while_running();

  void end();

 private:
  Result<StreamConfig> await_try(std::uint64_t wanted, std::chrono::milliseconds limit);

  std::optional<StreamPlace> place_now() REQUIRES(m_stream_lock);

  static void buffer_size(InputStream& stream, bool small);

  // Never taken with m_lock held: the stream's calls wait for the sound
  // system's loop, whose callbacks take m_lock.
  Mutex m_stream_lock ACQUIRED_BEFORE(m_lock);
  InputStream* m_stream GUARDED_BY(m_stream_lock) = nullptr;
  std::uint64_t m_stream_number GUARDED_BY(m_stream_lock) = 0;
  bool m_recording GUARDED_BY(m_stream_lock) = false;

  mutable Mutex m_lock;
  ConditionVariable m_changed;
  bool m_stop GUARDED_BY(m_lock) = false;
  bool m_retry_now GUARDED_BY(m_lock) = false;
  bool m_failed GUARDED_BY(m_lock) = false;  // the current stream failed
  bool m_cap_reached GUARDED_BY(m_lock) = false;
  bool m_ended GUARDED_BY(m_lock) = false;  // the thread holds no stream and opens none any more
  std::uint64_t m_current GUARDED_BY(m_lock) = 0;
  std::uint64_t m_tries_begun GUARDED_BY(m_lock) = 0;
  std::uint64_t m_tries_ended GUARDED_BY(m_lock) = 0;
  std::optional<Result<StreamConfig>> m_last_try GUARDED_BY(m_lock);
  std::optional<StreamConfig> m_live GUARDED_BY(m_lock);  // the running stream's format
  // The number of the stream whose buffers count; 0 for none. Read without
  // the lock by the data callback.
  std::atomic<std::uint64_t> m_accepting{0};
};

// --- the capture thread (capture_stream.cc)

// What a capture thread works with.
struct CaptureJob {
  std::shared_ptr<CaptureBackend> backend;
  std::string microphone;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<StreamControl> control;
  std::chrono::milliseconds reopen_first;
  std::chrono::milliseconds reopen_max;
  std::uint64_t cap_seconds;
};

// Holds the microphone's stream open until asked to stop. A stream that
// fails is closed at once and fresh ones are tried, after a wait that doubles
// each time, until one runs; an opener can ask for a try at once.
void capture_thread_main(const CaptureJob& job, std::stop_token shutdown);

// --- the recording's samples (capture_handover.cc)

// How many interleaved samples of `format` a recording keeps.
std::uint64_t cap_of(const StreamConfig& format, std::uint64_t cap_seconds);

// Takes samples into the recording up to the cap; true when they filled it.
bool take_in(CaptureShared& shared, std::uint64_t cap, std::span<const float> samples) REQUIRES(shared.lock);

// A buffer of stream number `stream`, on the sound system's thread: into the
// recording, or into the pre-roll while none runs. True when the buffer filled
// the recording to the cap.
bool append_buffer(CaptureShared& shared, std::uint64_t stream, const StreamConfig& format, std::uint64_t cap,
                   std::span<const float> buffer, std::uint64_t first_sample);

// On the capture thread: the listener of the recording at the cap, once.
void tell_cap_reached(CaptureShared& shared);

// Ends the recording, handing its samples to `audio`, and gives its converter.
std::optional<Resampler16k> take_recording(CaptureShared& shared, RecordedAudio& audio) REQUIRES(shared.lock);

}  // namespace velmora::detail
