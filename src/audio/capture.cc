#include "audio/capture.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "audio/resample.h"
#include "audio/sample_chunks.h"
#include "base/exception_text.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velmora {

void to_json(OrderedJson& json, const MicrophoneInfo& info) {
  json = OrderedJson::object();
  json["name"] = info.name;
  json["is_default"] = info.is_default;
}

std::vector<MicrophoneInfo> list_input_devices(CaptureBackend& backend) {
  auto listing = backend.list_devices();
  std::optional<std::string> default_name;
  if (listing && listing->default_device) default_name = listing->default_device->name;
  if (!default_name) log_warn("No default input device reported by host");
  if (!listing) return {};

  std::vector<MicrophoneInfo> result;
  for (const auto& device : listing->devices) {
    if (!device.name) continue;
    result.push_back({*device.name, default_name && *default_name == *device.name});
  }
  return result;
}

namespace detail {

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
            std::span<const float> buffer) {
    const std::size_t limit = std::size_t{format.sample_rate} * format.channels * kMilliseconds / 1000;
    if (stream != m_stream || format.sample_rate != m_format.sample_rate ||
        format.channels != m_format.channels || first_sample != end()) {
      m_stream = stream;
      m_format = format;
      m_samples.clear();
      m_samples.reserve(limit);  // once a stream: what comes later fits
      m_first = first_sample;
    }
    if (m_holding) {
      // A start is being decided: nothing it may take is dropped meanwhile.
      m_samples.insert(m_samples.end(), buffer.begin(), buffer.end());
      return;
    }
    if (buffer.size() >= limit) {
      const std::size_t skipped = round_up(buffer.size() - limit, format.channels);
      m_samples.assign(buffer.begin() + static_cast<std::ptrdiff_t>(skipped), buffer.end());
      m_first = first_sample + skipped;
      return;
    }
    if (m_samples.size() + buffer.size() > limit) {
      const std::size_t dropped =
          std::min(m_samples.size(), round_up(m_samples.size() + buffer.size() - limit, format.channels));
      m_samples.erase(m_samples.begin(), m_samples.begin() + static_cast<std::ptrdiff_t>(dropped));
      m_first += dropped;
    }
    m_samples.insert(m_samples.end(), buffer.begin(), buffer.end());
  }

  // The kept samples of `stream` in `format` from `from` on, as far back as
  // they are kept; none of another stream or format.
  std::span<const float> from(const StreamPlace& place, const StreamConfig& format) const {
    if (place.stream != m_stream || format.sample_rate != m_format.sample_rate ||
        format.channels != m_format.channels || place.sample >= end())
      return {};
    const std::uint64_t first = std::max(place.sample, m_first);
    return std::span<const float>(m_samples).subspan(static_cast<std::size_t>(first - m_first));
  }

  // Keeps everything that comes from now on, until clear().
  void hold() { m_holding = true; }

  void clear() {
    m_samples.clear();
    m_stream = 0;
    m_holding = false;
  }

 private:
  static std::size_t round_up(std::size_t count, std::size_t multiple) {
    return (count + multiple - 1) / multiple * multiple;
  }
  std::uint64_t end() const { return m_first + m_samples.size(); }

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

  void request_stop() {
    {
      MutexLock guard(m_lock);
      m_stop = true;
      m_accepting.store(0, std::memory_order_release);
    }
    m_changed.notify_all();
  }

  // The running stream's format; none while no stream runs.
  std::optional<StreamConfig> live_format() const {
    MutexLock guard(m_lock);
    return m_live;
  }

  bool ended() const {
    MutexLock guard(m_lock);
    return m_ended;
  }

  // The outcome of the first try, waiting at most `limit`.
  Result<StreamConfig> first_try(std::chrono::milliseconds limit) { return await_try(1, limit); }

  // Asks the thread to try to open a stream now, skipping the rest of its
  // wait, and waits at most `limit` for the outcome of a try begun after this
  // call.
  Result<StreamConfig> reopen_now(std::chrono::milliseconds limit) {
    std::uint64_t wanted = 0;
    {
      MutexLock guard(m_lock);
      if (m_live) return *m_live;
      wanted = m_tries_begun + 1;
      m_retry_now = true;
    }
    m_changed.notify_all();
    return await_try(wanted, limit);
  }

  // Waits at most `limit` until the thread holds no stream any more.
  void wait_until_ended(std::chrono::milliseconds limit) {
    MutexLock guard(m_lock);
    m_changed.wait_for(guard, limit, [&]() REQUIRES(m_lock) { return m_ended; });
  }

  // From now on small buffers, also for each stream the thread opens later,
  // and where in the running stream the device's audio of this instant lies.
  std::optional<StreamPlace> begin_recording() {
    MutexLock guard(m_stream_lock);
    m_recording = true;
    // Taken first: smaller buffers hurry on what is on its way.
    auto place = place_now();
    if (m_stream) buffer_size(*m_stream, true);
    return place;
  }

  // Where in the running stream the device's audio of this instant lies.
  std::optional<StreamPlace> here() {
    MutexLock guard(m_stream_lock);
    return place_now();
  }

  // Large buffers again: the stream runs on, delivering seldom.
  void end_recording() {
    MutexLock guard(m_stream_lock);
    m_recording = false;
    if (m_stream) buffer_size(*m_stream, false);
  }

  // --- the data and error callbacks, on the sound system's thread

  bool accepts(std::uint64_t stream) const { return m_accepting.load(std::memory_order_acquire) == stream; }

  // Only marks it: the capture thread tells the recording's listener.
  void cap_reached() {
    {
      MutexLock guard(m_lock);
      m_cap_reached = true;
    }
    m_changed.notify_all();
  }

  void stream_failed(std::uint64_t stream) {
    {
      MutexLock guard(m_lock);
      if (stream != m_current) return;
      m_failed = true;
      m_live.reset();
      m_accepting.store(0, std::memory_order_release);
    }
    m_changed.notify_all();
  }

  // --- the capture thread

  // Waits `delay`, or less when a stop or a try is asked for; true on stop.
  bool wait_before_try(std::chrono::milliseconds delay) {
    MutexLock guard(m_lock);
    m_changed.wait_for(guard, delay, [&]() REQUIRES(m_lock) { return m_stop || m_retry_now; });
    return m_stop;
  }

  // The number of the stream this try opens. Its error callback may fire
  // before the try has ended.
  std::uint64_t begin_try() {
    MutexLock guard(m_lock);
    ++m_tries_begun;
    m_retry_now = false;
    m_current = m_tries_begun;
    m_failed = false;
    return m_current;
  }

  void try_ended(Result<StreamConfig> outcome) {
    {
      MutexLock guard(m_lock);
      if (outcome && !m_failed) {
        m_live = *outcome;
        m_retry_now = false;
        if (!m_stop) m_accepting.store(m_current, std::memory_order_release);
      }
      m_last_try = std::move(outcome);
      ++m_tries_ended;
    }
    m_changed.notify_all();
  }

  // The stream that runs now and its number, or none once it is to be closed.
  void set_stream(InputStream* stream, std::uint64_t number = 0) {
    MutexLock guard(m_stream_lock);
    m_stream = stream;
    m_stream_number = number;
    if (m_stream && m_recording) buffer_size(*m_stream, true);
  }

  enum class Wake { Stop, Failed, CapReached };

  // Waits while the stream runs, until a stop is asked for, the stream fails
  // or a recording reached the cap (told once).
  Wake wait_while_running() {
    MutexLock guard(m_lock);
    m_changed.wait(guard, [&]() REQUIRES(m_lock) { return m_stop || m_failed || m_cap_reached; });
    if (m_stop) return Wake::Stop;
    if (std::exchange(m_cap_reached, false)) return Wake::CapReached;
    return Wake::Failed;
  }

  void end() {
    {
      MutexLock guard(m_lock);
      m_ended = true;
      m_live.reset();
      m_accepting.store(0, std::memory_order_release);
    }
    m_changed.notify_all();
  }

 private:
  Result<StreamConfig> await_try(std::uint64_t wanted, std::chrono::milliseconds limit) {
    MutexLock guard(m_lock);
    // A stream that the thread's own try opened meanwhile will do as well.
    const bool settled = m_changed.wait_for(
        guard, limit, [&]() REQUIRES(m_lock) { return m_tries_ended >= wanted || m_ended || m_live; });
    if (!settled) return fail("The microphone did not become ready in time");
    if (m_tries_ended < wanted && m_live) return *m_live;
    if (m_tries_ended < wanted) return fail("Audio capture thread exited before signaling ready");
    return *m_last_try;
  }

  std::optional<StreamPlace> place_now() REQUIRES(m_stream_lock) {
    if (!m_stream) return std::nullopt;
    const auto position = m_stream->position_now();
    if (!position) return std::nullopt;
    return StreamPlace{m_stream_number, *position};
  }

  static void buffer_size(InputStream& stream, bool small) {
    auto done = stream.set_small_buffers(small);
    if (!done) log_warn("Audio stream buffer size change failed: {}", done.error());
  }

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

}  // namespace detail

namespace {

using detail::CaptureShared;
using detail::StreamControl;
using detail::StreamPlace;

constexpr const char* kThreadName = "velmora-capture";

Result<InputDevice> choose_device(CaptureBackend& backend, const std::string& microphone) {
  VELMORA_ASSIGN_OR_RETURN(auto listing, backend.list_devices());
  if (microphone == "default") {
    if (!listing.default_device) return fail("No default input device found");
    return *listing.default_device;
  }
  for (const auto& device : listing.devices) {
    if (device.name && *device.name == microphone) return device;
  }
  return fail("Microphone '{}' not found", microphone);
}

bool same_format(const StreamConfig& a, const StreamConfig& b) {
  return a.sample_rate == b.sample_rate && a.channels == b.channels;
}

// Takes samples into the recording up to the cap; true when they filled it.
bool take_in(CaptureShared& shared, std::uint64_t cap, std::span<const float> samples) REQUIRES(shared.lock) {
  const std::uint64_t room = shared.captured >= cap ? 0 : cap - shared.captured;
  if (samples.size() > room) {
    samples = samples.first(static_cast<std::size_t>(room));
    shared.overflowed.store(true, std::memory_order_release);
  }
  if (samples.empty() || !shared.converter) return false;
  shared.converter->push(samples, shared.converted);
  shared.captured += samples.size();
  if (shared.captured < cap) return false;
  shared.at_cap = true;
  return true;
}

// True when the buffer filled the recording to the cap.
bool append_buffer(CaptureShared& shared, std::uint64_t stream, const StreamConfig& format, std::uint64_t cap,
                   std::span<const float> buffer, std::uint64_t first_sample) {
  bool filled = false;
  {
    MutexLock guard(shared.lock);
    shared.reached = StreamPlace{stream, first_sample + buffer.size()};
    if (!shared.recording.load(std::memory_order_acquire)) {
      shared.pre_roll.keep(stream, format, first_sample, buffer);
      return false;
    }
    if (!same_format(shared.format, format)) return false;
    // Audio from after the stop's instant, which the stop waits for no more.
    if (shared.end && shared.end->stream == stream) {
      const std::uint64_t room = shared.end->sample > first_sample ? shared.end->sample - first_sample : 0;
      buffer = buffer.first(static_cast<std::size_t>(std::min<std::uint64_t>(room, buffer.size())));
    }
    // Audio from before the recording's start, still on its way then.
    if (shared.start && shared.start->stream == stream && first_sample < shared.start->sample) {
      const std::uint64_t early = shared.start->sample - first_sample;
      buffer = buffer.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(early, buffer.size())));
    }
    filled = take_in(shared, cap, buffer);
  }
  shared.arrived.notify_all();
  return filled;
}

std::uint64_t cap_of(const StreamConfig& format, std::uint64_t cap_seconds) {
  return std::uint64_t{format.channels} * format.sample_rate * cap_seconds;
}

// On the capture thread: the listener of the recording at the cap, once.
void tell_cap_reached(CaptureShared& shared) {
  CapReached listener;
  {
    MutexLock guard(shared.lock);
    if (shared.recording.load() && shared.at_cap) listener = std::exchange(shared.on_cap, nullptr);
  }
  if (listener) listener();
}

struct OpenedStream {
  std::unique_ptr<InputStream> stream;
  StreamConfig config;
};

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

Result<OpenedStream> open_stream(const CaptureJob& job, std::uint64_t number) {
  VELMORA_ASSIGN_OR_RETURN(auto device, choose_device(*job.backend, job.microphone));

  VELMORA_ASSIGN_OR_RETURN(const auto config, job.backend->default_config(device),
                           with_context("Failed to get default input config"));

  StreamCallbacks callbacks;
  // Only the thread's current stream feeds the recording: not one whose
  // opener gave up or was stopped, nor one that failed.
  callbacks.on_data = [shared = job.shared, control = job.control, format = config,
                       cap = cap_of(config, job.cap_seconds),
                       number](std::span<const float> buffer, std::uint64_t first_sample) {
    if (control->accepts(number) && append_buffer(*shared, number, format, cap, buffer, first_sample))
      control->cap_reached();
  };
  callbacks.on_error = [control = job.control, number](const std::string& text) {
    log_error("Audio stream error: {}", text);
    control->stream_failed(number);
  };

  VELMORA_ASSIGN_OR_RETURN(auto stream, job.backend->open(device, config, std::move(callbacks)));
  VELMORA_TRY(stream->start());
  return OpenedStream{std::move(stream), config};
}

// Holds the microphone's stream open until asked to stop. A stream that
// fails is closed at once and fresh ones are tried, after a wait that doubles
// each time, until one runs; an opener can ask for a try at once.
void capture_thread_main(const CaptureJob& job, std::stop_token shutdown) {
  StreamControl& control = *job.control;
  std::stop_callback on_shutdown(shutdown, [&control] { control.request_stop(); });
  std::unique_ptr<InputStream> stream;
  bool opened_once = false;
  auto delay = job.reopen_first;
  bool reported = false;
  try {
    for (;;) {
      if (stream) {
        const auto wake = control.wait_while_running();
        if (wake == StreamControl::Wake::Stop) break;
        if (wake == StreamControl::Wake::CapReached) {
          tell_cap_reached(*job.shared);
          continue;
        }
        control.set_stream(nullptr);
        stream.reset();
        log_warn("Audio stream closed after an error; reopening mic='{}'", job.microphone);
        delay = job.reopen_first;
        reported = false;
      }
      if (opened_once && control.wait_before_try(delay)) break;
      const std::uint64_t number = control.begin_try();
      auto opened = open_stream(job, number);
      if (!opened) {
        // A first open that fails is the opener's to report; the thread ends.
        if (opened_once && !reported)
          log_warn("Audio stream not reopened yet (will retry): {}", opened.error());
        control.try_ended(std::move(opened).take_error());
        if (!opened_once) break;
        reported = true;
        delay = std::min(delay * 2, job.reopen_max);
        continue;
      }
      stream = std::move(opened->stream);
      control.set_stream(stream.get(), number);
      if (opened_once) {
        log_info("Audio stream reopened ({} Hz, {} ch, mic='{}')", opened->config.sample_rate,
                 opened->config.channels, job.microphone);
      }
      control.try_ended(opened->config);
      opened_once = true;
    }
  } catch (...) {
    log_error("Audio capture thread failed: {}", exception_text(std::current_exception()));
  }
  control.set_stream(nullptr);
  stream.reset();
  if (opened_once) log_info("Audio recording stopped");
  control.end();
}

// Ends the recording, handing its samples to `audio`, and gives its converter.
std::optional<Resampler16k> take_recording(CaptureShared& shared, RecordedAudio& audio)
    REQUIRES(shared.lock) {
  shared.recording.store(false);
  audio.samples_16k = std::move(shared.converted);
  audio.device_samples = std::exchange(shared.captured, 0);
  shared.at_cap = false;
  shared.on_cap = nullptr;
  shared.start.reset();
  shared.end.reset();
  // Late buffers left behind belong to no recording a reader has seen.
  ++shared.recording_number;
  return std::exchange(shared.converter, std::nullopt);
}

}  // namespace

AudioCapture::AudioCapture(std::shared_ptr<CaptureBackend> backend)
    : AudioCapture(std::move(backend), Options{}) {}

AudioCapture::AudioCapture(std::shared_ptr<CaptureBackend> backend, Options options)
    : m_backend(std::move(backend)), m_options(options), m_shared(std::make_shared<CaptureShared>()) {}

AudioCapture::~AudioCapture() {
  close_stream();
  m_threads.stop_all();
}

bool AudioCapture::is_open() const { return m_control && m_control->live_format(); }

bool AudioCapture::is_recording() const { return m_shared->recording.load(); }

Result<void> AudioCapture::open_input_stream(const std::string& microphone) {
  if (m_device && *m_device == microphone && !m_control->ended()) {
    if (m_control->live_format()) return success();
    return reopen_failed_stream();
  }
  if (m_shared->recording.load()) return fail("Cannot rewarm while a recording session is active");
  if (m_device) teardown_input_stream();
  return open_fresh(microphone);
}

Result<void> AudioCapture::open_fresh(const std::string& microphone) {
  auto control = std::make_shared<StreamControl>();
  CaptureJob job{m_backend,
                 microphone,
                 m_shared,
                 control,
                 m_options.reopen_first,
                 m_options.reopen_max,
                 m_options.cap_seconds};
  auto run =
      detached([job = std::move(job)](std::stop_token stop) { capture_thread_main(job, std::move(stop)); });
  VELMORA_TRY(m_threads.spawn(kThreadName, std::move(run)),
              with_context("Failed to start the audio capture thread"));

  auto first = control->first_try(m_options.ready_timeout);
  if (!first) {
    // The thread ends by itself once it sees the stop; m_threads joins it.
    control->request_stop();
    return std::move(first).take_error();
  }
  take_format(*first);
  m_control = std::move(control);
  m_device = microphone;
  log_info("Audio prewarmed ({} Hz, {} ch, mic='{}')", m_sample_rate, m_channels, microphone);
  return success();
}

Result<void> AudioCapture::reopen_failed_stream() {
  VELMORA_ASSIGN_OR_RETURN(auto reopened, m_control->reopen_now(m_options.ready_timeout));
  take_format(reopened);
  return success();
}

void AudioCapture::take_format(const StreamConfig& config) {
  // A recording keeps the format it started with.
  if (m_shared->recording.load()) return;
  m_sample_rate = config.sample_rate;
  m_channels = config.channels;
}

void AudioCapture::close_stream() {
  m_shared->recording.store(false);
  if (auto control = std::move(m_control)) {
    control->request_stop();
    // Covers the stopping of the stream; a thread caught in a try on a hung
    // server is not waited for past the open's own limit and ends by itself.
    control->wait_until_ended(m_options.ready_timeout);
  }
  m_device.reset();
}

void AudioCapture::teardown_input_stream() {
  close_stream();
  log_info("Audio stream torn down");
}

Result<void> AudioCapture::start_capture(const std::string& microphone, CapReached on_cap) {
  if (!is_open() || *m_device != microphone) VELMORA_TRY(open_input_stream(microphone));
  if (m_shared->recording.load()) return fail("Already recording");
  // The stream may have been reopened in another format since it was opened.
  if (auto format = m_control->live_format()) take_format(*format);
  VELMORA_ASSIGN_OR_RETURN(auto converter, Resampler16k::create(m_sample_rate, m_channels));
  const StreamConfig format{m_sample_rate, m_channels};
  {
    // Asking the stream where this instant lies takes the sound system's
    // lock, which its callback holds while it takes ours: not both at once.
    MutexLock guard(m_shared->lock);
    m_shared->pre_roll.hold();
  }
  const std::optional<StreamPlace> start = m_control->begin_recording();
  CaptureShared& shared = *m_shared;
  bool filled = false;
  {
    MutexLock guard(shared.lock);
    shared.converter = std::move(converter);
    shared.converted.clear();
    shared.captured = 0;
    shared.format = format;
    ++shared.recording_number;
    shared.start = start;
    shared.end.reset();
    shared.overflowed.store(false);
    shared.at_cap = false;
    shared.on_cap = std::move(on_cap);
    // The device's audio of this instant may have come already.
    if (start)
      filled = take_in(shared, cap_of(format, m_options.cap_seconds), shared.pre_roll.from(*start, format));
    shared.pre_roll.clear();
    shared.recording.store(true);
  }
  if (filled) m_control->cap_reached();
  return success();
}

Result<RecordedAudio> AudioCapture::stop_capture() {
  if (!m_shared->recording.load()) return fail("Not currently recording");
  // Asked before the lock is taken, as at the start.
  const std::optional<StreamPlace> end = m_control ? m_control->here() : std::nullopt;
  std::optional<Resampler16k> converter;
  RecordedAudio audio{.device_rate = m_sample_rate, .device_channels = m_channels};
  {
    CaptureShared& shared = *m_shared;
    MutexLock guard(shared.lock);
    if (end) {
      shared.end = end;
      // A stream reopened meanwhile has nothing more of this one to give.
      const auto whole = [&]() REQUIRES(shared.lock) {
        return end->sample == 0 || shared.reached.stream > end->stream ||
               (shared.reached.stream == end->stream && shared.reached.sample >= end->sample);
      };
      if (!shared.arrived.wait_for(guard, m_options.tail_timeout, whole))
        log_warn("The recording's end did not come from the sound server within {} ms",
                 m_options.tail_timeout.count());
    }
    if (shared.at_cap) audio.reached_cap = m_options.cap_seconds;
    converter = take_recording(shared, audio);
  }
  if (m_control) m_control->end_recording();
  if (audio.device_samples == 0 || !converter) return fail("No audio captured");
  VELMORA_TRY(converter->finish(audio.samples_16k));
  audio.overflowed = m_shared->overflowed.exchange(false);
  if (audio.overflowed)
    log_warn(kLevelNamed, "recording hit the {}s cap; later audio was dropped", m_options.cap_seconds);
  log_info("Captured {} raw samples", audio.device_samples);
  return audio;
}

void AudioCapture::drop_capture() {
  if (!m_shared->recording.load()) return;
  {
    CaptureShared& shared = *m_shared;
    MutexLock guard(shared.lock);
    RecordedAudio dropped;
    (void)take_recording(shared, dropped);
  }
  if (m_control) m_control->end_recording();
}

std::optional<RecordingSnapshot> AudioCapture::snapshot_samples() {
  CaptureShared& shared = *m_shared;
  MutexLock guard(shared.lock);
  const std::uint64_t minimum = std::uint64_t{m_sample_rate / 2} * m_channels;
  if (shared.captured < minimum || !shared.converter) return std::nullopt;
  // One partial chunk at most: the audio callback waits for little.
  auto rest = shared.converter->rest();
  if (!rest) {
    log_error("Converting the recording's last samples failed: {}", rest.error());
    return std::nullopt;
  }
  return RecordingSnapshot{
      .converted = shared.converted.view(),
      .rest = std::move(rest).value(),
      .recording = shared.recording_number,
      .device_samples = shared.captured,
      .device_rate = m_sample_rate,
      .device_channels = m_channels,
      .overflowed = shared.overflowed.load(),
  };
}

std::unique_ptr<AudioCapture> new_audio_capture(std::shared_ptr<CaptureBackend> backend,
                                                AudioCapture::Options options) {
  return std::make_unique<AudioCapture>(std::move(backend), options);
}

}  // namespace velmora
