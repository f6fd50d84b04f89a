/*
 * AudioCapture keeps at most one capture thread for the chosen microphone. It starts that thread
 * through m_threads and talks to it through a StreamControl, which gives the running stream's
 * format, takes stop and reopen requests, and switches buffer sizes for recordings. The recording
 * itself lives in CaptureShared, which the sound system's data callback fills. start_capture and
 * stop_capture set its start and end places and put in or take out its converter under
 * shared.lock. The stream's position is asked for before that lock is taken, and take_format keeps
 * a recording's format fixed while the recording runs.
 */
#include "audio/capture.h"

#include <utility>

#include "audio/capture_private.h"
#include "base/log.h"
#include "base/mutex.h"

namespace velmora {

void to_json(OrderedJson& json, const MicrophoneInfo& info) {
  json = OrderedJson::object();
  json["name"] = info.name;
  json["is_default"] = info.is_default;
}

// The warning about a missing default is logged even when the listing itself failed. Devices whose
// name cannot be read are skipped, and the default is matched by name only, so every device
// carrying that name is marked as the default.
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

namespace {

using detail::cap_of;
using detail::capture_thread_main;
using detail::CaptureJob;
using detail::CaptureShared;
using detail::StreamControl;
using detail::StreamPlace;
using detail::take_in;
using detail::take_recording;

constexpr const char* kThreadName = "velmora-capture";

}  // namespace

AudioCapture::AudioCapture(std::shared_ptr<CaptureBackend> backend)
    : AudioCapture(std::move(backend), Options{}) {}

// m_shared lives as long as the capture, and each capture thread's job shares it.
AudioCapture::AudioCapture(std::shared_ptr<CaptureBackend> backend, Options options)
    : m_backend(std::move(backend)), m_options(options), m_shared(std::make_shared<CaptureShared>()) {}

// close_stream waits at most ready_timeout for the current thread. stop_all then joins every
// thread, including older ones that are still ending.
AudioCapture::~AudioCapture() {
  close_stream();
  m_threads.stop_all();
}

// False while a failed stream is being reopened, because live_format gives none when no stream
// runs.
bool AudioCapture::is_open() const { return m_control && m_control->live_format(); }

bool AudioCapture::is_recording() const { return m_shared->recording.load(); }

// The same microphone on a thread that has not ended is either already running or gets an
// immediate reopen. Any other case needs a fresh thread, which is refused during a recording
// because tearing down the stream would cut the recording off.
Result<void> AudioCapture::open_input_stream(const std::string& microphone) {
  if (m_device && *m_device == microphone && !m_control->ended()) {
    if (m_control->live_format()) return success();
    return reopen_failed_stream();
  }
  if (m_shared->recording.load()) return fail("Cannot rewarm while a recording session is active");
  if (m_device) teardown_input_stream();
  return open_fresh(microphone);
}

// m_control and m_device are set only after the first try succeeds, so a failed open leaves the
// capture with no stream at all.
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

// reopen_now makes the thread skip the rest of its backoff wait, and its error carries the reason
// the try failed.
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

// Clearing the flag first sends buffers that are still arriving to the pre-roll. Moving m_control
// out makes is_open false even when the wait below times out.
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

// Example: the start place is sample 48000 and the pre-roll holds samples 40000 to 49999. from
// then gives the 2000 samples from 48000 on at once, and append_buffer trims later buffers that
// lie before the start.
Result<void> AudioCapture::start_capture(const std::string& microphone, CapReached on_cap) {
  if (!is_open() || *m_device != microphone) VELMORA_TRY(open_input_stream(microphone));
  if (m_shared->recording.load()) return fail("Already recording");
  // The stream may have been reopened in another format since it was opened.
  if (auto format = m_control->live_format()) take_format(*format);
  // The converter is built before anything changes, so a failure here leaves the pre-roll and the
  // recording untouched.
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
  // cap_reached is called only after shared.lock is released.
  bool filled = false;
  {
    MutexLock guard(shared.lock);
    shared.converter = std::move(converter);
    shared.converted.clear();
    shared.captured = 0;
    shared.format = format;
    // The new number lets snapshot readers tell this recording from earlier ones.
    ++shared.recording_number;
    shared.start = start;
    shared.end.reset();
    shared.overflowed.store(false);
    shared.at_cap = false;
    shared.on_cap = std::move(on_cap);
    // The device's audio of this instant may have come already.
    if (start)
      filled = take_in(shared, cap_of(format, m_options.cap_seconds), shared.pre_roll.from(*start, format));
    // clear also ends the hold that was set above.
    shared.pre_roll.clear();
    shared.recording.store(true);
  }
  if (filled) m_control->cap_reached();
  return success();
}

// The wait ends once a buffer reaching the end place has come, a later stream has delivered, or
// the end is sample 0. On timeout it only logs a warning and keeps what came.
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
    // reached_cap is read before take_recording clears at_cap.
    if (shared.at_cap) audio.reached_cap = m_options.cap_seconds;
    converter = take_recording(shared, audio);
  }
  if (m_control) m_control->end_recording();
  // The recording has already ended by this point, even when this fails.
  if (audio.device_samples == 0 || !converter) return fail("No audio captured");
  VELMORA_TRY(converter->finish(audio.samples_16k));
  // exchange resets the flag for the next recording.
  audio.overflowed = m_shared->overflowed.exchange(false);
  if (audio.overflowed)
    log_warn(kLevelNamed, "recording hit the {}s cap; later audio was dropped", m_options.cap_seconds);
  log_info("Captured {} raw samples", audio.device_samples);
  return audio;
}

// The taken converter is discarded without finish.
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

// With take_format frozen during a recording, the minimum uses the recording's own format.
// Example: 48000 Hz stereo gives 48000 interleaved samples. No converter means no recording is
// running.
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
