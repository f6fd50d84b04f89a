#include "audio/capture.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"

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

// The parts the capture thread and the data callback share with the capture.
struct CaptureShared {
  std::mutex lock;
  std::vector<float> samples;  // guarded by `lock`
  std::atomic<bool> recording{false};
  std::atomic<bool> overflowed{false};
};

// A one-way channel that carries one stop message; the receiving side also
// wakes when the sending side is dropped.
struct StopChannel {
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;
  bool sender_gone = false;
  // Either of the two, readable without the lock by the data callback.
  std::atomic<bool> closed{false};

  void wait() {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return stopped || sender_gone; });
  }
};

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<StopChannel> channel) : m_channel(std::move(channel)) {}
  ~StopSender() { mark([](StopChannel& c) { c.sender_gone = true; }); }
  StopSender(const StopSender&) = delete;
  StopSender& operator=(const StopSender&) = delete;

  void send() { mark([](StopChannel& c) { c.stopped = true; }); }

 private:
  template <typename Change>
  void mark(Change change) {
    {
      std::lock_guard guard(m_channel->lock);
      change(*m_channel);
      m_channel->closed.store(true, std::memory_order_release);
    }
    m_channel->changed.notify_all();
  }

  std::shared_ptr<StopChannel> m_channel;
};

}  // namespace detail

namespace {

using detail::CaptureShared;
using detail::StopChannel;

using ReadyMessage = Result<StreamConfig>;

Result<InputDevice> choose_device(CaptureBackend& backend, const std::string& microphone) {
  auto listing = backend.list_devices();
  if (!listing) return std::move(listing).take_error();
  if (microphone == "default") {
    if (!listing->default_device) return fail("No default input device found");
    return *listing->default_device;
  }
  for (const auto& device : listing->devices) {
    if (device.name && *device.name == microphone) return device;
  }
  return fail("Microphone '{}' not found", microphone);
}

void append_buffer(CaptureShared& shared, std::uint64_t cap, std::span<const float> buffer) {
  if (!shared.recording.load(std::memory_order_acquire)) return;
  std::lock_guard guard(shared.lock);
  auto& samples = shared.samples;
  const std::uint64_t length = samples.size();
  const std::uint64_t room = length >= cap ? 0 : cap - length;
  if (buffer.size() <= room) {
    samples.insert(samples.end(), buffer.begin(), buffer.end());
  } else {
    samples.insert(samples.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(room));
    shared.overflowed.store(true, std::memory_order_release);
  }
}

struct OpenedStream {
  std::unique_ptr<InputStream> stream;
  StreamConfig config;
};

Result<OpenedStream> open_stream(CaptureBackend& backend, const std::string& microphone,
                                 const std::shared_ptr<CaptureShared>& shared,
                                 const std::shared_ptr<StopChannel>& stop) {
  auto device = choose_device(backend, microphone);
  if (!device) return std::move(device).take_error();

  auto config = backend.default_config(*device);
  if (!config) return fail("Failed to get default input config: {}", config.error());

  const std::uint64_t cap = std::uint64_t{config->channels} * config->sample_rate * kCaptureCapSeconds;
  StreamCallbacks callbacks;
  // A stream whose opener gave up must not feed a later stream's recording
  // in the moment before it is stopped.
  callbacks.on_data = [shared, stop, cap](std::span<const float> buffer) {
    if (!stop->closed.load(std::memory_order_acquire)) append_buffer(*shared, cap, buffer);
  };
  callbacks.on_error = [](const std::string& text) { log_error("Audio stream error: {}", text); };

  auto stream = backend.open(*device, *config, std::move(callbacks));
  if (!stream) return std::move(stream).take_error();
  VELMORA_TRY((*stream)->start());
  return OpenedStream{std::move(*stream), *config};
}

void capture_thread_main(std::shared_ptr<CaptureBackend> backend, std::string microphone,
                         std::shared_ptr<CaptureShared> shared, std::promise<ReadyMessage> ready,
                         std::shared_ptr<StopChannel> stop) {
  try {
    auto opened = open_stream(*backend, microphone, shared, stop);
    if (!opened) {
      ready.set_value(std::move(opened).take_error());
      return;
    }
    ready.set_value(opened->config);
    // Also wakes when the opener gave up waiting and dropped its end: a stream
    // that became ready too late must not keep the microphone open.
    stop->wait();
    opened->stream.reset();
    log_info("Audio recording stopped");
  } catch (const std::exception& e) {
    log_error("Audio capture thread failed: {}", e.what());
  } catch (...) {
    log_error("Audio capture thread failed");
  }
}

}  // namespace

AudioCapture::AudioCapture(std::shared_ptr<CaptureBackend> backend)
    : AudioCapture(std::move(backend), Options{}) {}

AudioCapture::AudioCapture(std::shared_ptr<CaptureBackend> backend, Options options)
    : m_backend(std::move(backend)), m_options(options), m_shared(std::make_shared<CaptureShared>()) {}

AudioCapture::~AudioCapture() { close_stream(); }

bool AudioCapture::is_recording() const { return m_shared->recording.load(); }

Result<void> AudioCapture::open_input_stream(const std::string& microphone) {
  if (m_device && *m_device == microphone) return success();
  if (m_shared->recording.load()) return fail("Cannot rewarm while a recording session is active");
  if (m_device) teardown_input_stream();

  auto stop_channel = std::make_shared<StopChannel>();
  auto stop_sender = std::make_unique<detail::StopSender>(stop_channel);
  std::promise<ReadyMessage> ready;
  auto ready_message = ready.get_future();

  std::thread thread;
  try {
    thread = std::thread(capture_thread_main, m_backend, microphone, m_shared, std::move(ready),
                         std::move(stop_channel));
  } catch (const std::system_error& e) {
    return fail("Failed to start the audio capture thread: {}", e.what());
  }

  if (ready_message.wait_for(m_options.ready_timeout) != std::future_status::ready) {
    // The thread ends by itself once it sees the stop sender gone.
    thread.detach();
    return fail("The microphone did not become ready in time");
  }
  std::optional<ReadyMessage> message;
  try {
    message.emplace(ready_message.get());
  } catch (const std::future_error&) {
  }
  if (!message || !*message) {
    thread.detach();
    if (!message) return fail("Audio capture thread exited before signaling ready");
    return std::move(*message).take_error();
  }

  m_sample_rate = (*message)->sample_rate;
  m_channels = (*message)->channels;
  m_stop_sender = std::move(stop_sender);
  m_capture_thread = std::move(thread);
  m_device = microphone;
  log_info("Audio prewarmed ({} Hz, {} ch, mic='{}')", m_sample_rate, m_channels, microphone);
  return success();
}

void AudioCapture::close_stream() {
  m_shared->recording.store(false);
  if (auto sender = std::move(m_stop_sender)) sender->send();
  if (m_capture_thread) {
    if (m_capture_thread->joinable()) m_capture_thread->join();
    m_capture_thread.reset();
  }
  m_device.reset();
}

void AudioCapture::teardown_input_stream() {
  close_stream();
  log_info("Audio stream torn down");
}

Result<void> AudioCapture::start_capture(const std::string& microphone) {
  if (!m_device || *m_device != microphone) VELMORA_TRY(open_input_stream(microphone));
  if (m_shared->recording.load()) return fail("Already recording");
  {
    std::lock_guard guard(m_shared->lock);
    m_shared->samples.clear();
  }
  m_shared->overflowed.store(false);
  m_shared->recording.store(true);
  return success();
}

Result<CapturedAudio> AudioCapture::stop_capture() {
  if (!m_shared->recording.load()) return fail("Not currently recording");
  m_shared->recording.store(false);
  std::vector<float> taken;
  {
    std::lock_guard guard(m_shared->lock);
    taken.swap(m_shared->samples);
  }
  if (taken.empty()) return fail("No audio captured");
  const bool overflowed = m_shared->overflowed.exchange(false);
  if (overflowed) log_warn("WARNING: recording hit the {}s cap; later audio was dropped", kCaptureCapSeconds);
  log_info("Captured {} raw samples", taken.size());
  return CapturedAudio{std::move(taken), m_sample_rate, m_channels, overflowed};
}

std::optional<CapturedAudio> AudioCapture::snapshot_samples() {
  std::lock_guard guard(m_shared->lock);
  const std::uint64_t minimum = std::uint64_t{m_sample_rate / 2} * m_channels;
  if (m_shared->samples.size() < minimum) return std::nullopt;
  return CapturedAudio{m_shared->samples, m_sample_rate, m_channels, m_shared->overflowed.load()};
}

std::unique_ptr<AudioCapture> new_audio_capture(std::shared_ptr<CaptureBackend> backend) {
  return std::make_unique<AudioCapture>(std::move(backend));
}

}  // namespace velmora
