// The microphone capture: at most one open input stream, reused for every
// recording made with the same microphone setting. While `recording` is clear
// the stream's buffers are dropped; while it is set they are appended to one
// buffer of interleaved 32-bit floats, up to 600 seconds of audio.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture_backend.h"
#include "base/json.h"
#include "base/result.h"

namespace velmora {

// What a stop or a snapshot hands out: interleaved by frame, channel 0 first.
struct CapturedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool overflowed = false;
};

// One input device for the page.
struct MicrophoneInfo {
  std::string name;
  bool is_default = false;
  bool operator==(const MicrophoneInfo&) const = default;
};
// {"name": ..., "is_default": ...}, in that order.
void to_json(OrderedJson& json, const MicrophoneInfo& info);

inline constexpr std::uint64_t kCaptureCapSeconds = 600;

// The devices in the sound system's order; devices whose name cannot be read
// are left out, and an unreachable sound system gives an empty list.
std::vector<MicrophoneInfo> list_input_devices(CaptureBackend& backend);

namespace detail {
class StopSender;
struct CaptureShared;
}  // namespace detail

// Not thread-safe: the recorder calls every operation with its capture lock
// held. The sound system's thread only touches the shared sample buffer (under
// its own mutex) and the two flags.
class AudioCapture {
 public:
  struct Options {
    // How long opening a stream may wait for the capture thread: a hung sound
    // server must not freeze every trigger while the recorder's locks are held.
    std::chrono::milliseconds ready_timeout{5000};
  };

  explicit AudioCapture(std::shared_ptr<CaptureBackend> backend);
  AudioCapture(std::shared_ptr<CaptureBackend> backend, Options options);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Opens the stream for `microphone` ("default" or a device name), closing
  // one open for another name. Blocks until the stream runs or fails.
  Result<void> open_input_stream(const std::string& microphone);
  void teardown_input_stream();

  Result<void> start_capture(const std::string& microphone);
  Result<CapturedAudio> stop_capture();
  // A copy of the recording so far; none under half a second of audio.
  std::optional<CapturedAudio> snapshot_samples();

  bool is_open() const { return m_device.has_value(); }
  bool is_recording() const;
  const std::optional<std::string>& device() const { return m_device; }
  std::uint32_t sample_rate() const { return m_sample_rate; }
  std::uint16_t channels() const { return m_channels; }

 private:
  void close_stream();

  std::shared_ptr<CaptureBackend> m_backend;
  Options m_options;
  std::shared_ptr<detail::CaptureShared> m_shared;
  std::unique_ptr<detail::StopSender> m_stop_sender;
  std::optional<std::thread> m_capture_thread;
  std::optional<std::string> m_device;
  std::uint32_t m_sample_rate = 48000;
  std::uint16_t m_channels = 1;
};

std::unique_ptr<AudioCapture> new_audio_capture(std::shared_ptr<CaptureBackend> backend);

}  // namespace velmora
