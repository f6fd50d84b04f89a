// The microphone capture: at most one open input stream, reused for every
// recording made with the same microphone setting. The stream runs all the
// time it is open, so the device is never closed or suspended between
// recordings: in large buffers while no recording runs, whose samples are
// dropped, and in small ones while one does. A recording begins with the
// device's audio of the instant it was started and is kept as it comes in the
// 16 kHz mono form transcription works on (resample_to_16k's, sample for
// sample), up to 600 seconds of audio. A recording that reaches that cap
// says so once, at once, so that it can be stopped there.
//
// A stream that fails (its sound server went away, its device was unplugged)
// is closed at once; its capture thread opens a fresh one for the same
// microphone as soon as it can, and a start meanwhile tries at once and says
// why it could not.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_backend.h"
#include "audio/recorded_audio.h"
#include "audio/sample_chunks.h"
#include "base/json.h"
#include "base/long_tasks.h"
#include "base/result.h"

namespace velmora {

// A recording in progress as the silence watcher reads it, copying only what
// is not final yet.
struct RecordingSnapshot {
  SampleView converted;         // 16 kHz mono, final; shares the capture's blocks
  std::vector<float> rest;      // what the audio not converted yet gives if the recording ends now
  std::uint64_t recording = 0;  // the capture numbers its recordings
  std::uint64_t device_samples = 0;
  std::uint32_t device_rate = 0;
  std::uint16_t device_channels = 0;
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

// Called once when a recording reaches the cap, on the capture's own thread
// (never the sound system's), with no lock of the capture held. It must not
// call the capture.
using CapReached = std::function<void()>;

// The devices in the sound system's order; devices whose name cannot be read
// are left out, and an unreachable sound system gives an empty list.
std::vector<MicrophoneInfo> list_input_devices(CaptureBackend& backend);

namespace detail {
class StreamControl;
struct CaptureShared;
}  // namespace detail

// Not thread-safe: the recorder calls every operation with its capture lock
// held. The sound system's thread only touches the recording (under its own
// mutex) and the two flags.
class AudioCapture {
 public:
  struct Options {
    // How long opening a stream may wait for the capture thread: a hung sound
    // server must not freeze every trigger while the recorder's locks are held.
    std::chrono::milliseconds ready_timeout{5000};
    // After a stream failed, the capture thread tries to open a fresh one
    // after this long, then twice as long each time, up to reopen_max.
    std::chrono::milliseconds reopen_first{250};
    std::chrono::milliseconds reopen_max{5000};
    // How long a stop waits for the device's audio of its instant to come:
    // right after a press the stream may still hand over its large idle
    // buffers, and a busy machine's sound server comes late.
    std::chrono::milliseconds tail_timeout{1500};
    // How much audio one recording keeps, for each channel.
    std::uint64_t cap_seconds = kCaptureCapSeconds;
  };

  explicit AudioCapture(std::shared_ptr<CaptureBackend> backend);
  AudioCapture(std::shared_ptr<CaptureBackend> backend, Options options);
  ~AudioCapture();
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Opens the stream for `microphone` ("default" or a device name), closing
  // one open for another name. Blocks until the stream runs or fails. When
  // the stream for that name has failed and not come back yet, tries to
  // reopen it at once and gives the reason it could not.
  Result<void> open_input_stream(const std::string& microphone);
  void teardown_input_stream();

  // Starts a recording with the device's audio of this instant, when the
  // stream can tell where that lies; else with the next buffer. `on_cap`, if
  // given, is told when this recording reaches the cap.
  Result<void> start_capture(const std::string& microphone, CapReached on_cap = {});
  // Ends the recording with the device's audio of this instant: what is
  // still on its way is waited for (at most tail_timeout), what comes later
  // is not the recording's.
  Result<RecordedAudio> stop_capture();
  // Ends the recording and keeps none of it, waiting for nothing.
  void drop_capture();
  // The recording so far; none under half a second of audio.
  std::optional<RecordingSnapshot> snapshot_samples();

  // A stream runs now (not one that failed and is being reopened).
  bool is_open() const;
  bool is_recording() const;
  // The microphone the stream was opened for; kept while a failed stream is
  // being reopened.
  const std::optional<std::string>& device() const { return m_device; }
  std::uint32_t sample_rate() const { return m_sample_rate; }
  std::uint16_t channels() const { return m_channels; }

 private:
  Result<void> open_fresh(const std::string& microphone);
  Result<void> reopen_failed_stream();
  void take_format(const StreamConfig& config);
  void close_stream();

  std::shared_ptr<CaptureBackend> m_backend;
  Options m_options;
  std::shared_ptr<detail::CaptureShared> m_shared;
  // The capture thread of the open stream, if any; present with m_device.
  std::shared_ptr<detail::StreamControl> m_control;
  std::optional<std::string> m_device;
  std::uint32_t m_sample_rate = 48000;
  std::uint16_t m_channels = 1;
  // Every capture thread, the current one and those that are still ending:
  // each ends by itself once asked to stop, and all are joined by the time
  // the capture is destroyed.
  LongTasks m_threads;
};

std::unique_ptr<AudioCapture> new_audio_capture(std::shared_ptr<CaptureBackend> backend,
                                                AudioCapture::Options options = {});

}  // namespace velmora
