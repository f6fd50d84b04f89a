// The sound system as the microphone capture sees it: input devices, their
// default configuration, and input streams that deliver interleaved 32-bit
// float buffers on the sound system's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmora {

struct InputDevice {
  std::string id;                   // the backend's own handle for the device
  std::optional<std::string> name;  // what the user sees; none when it cannot be read
};

struct DeviceList {
  std::vector<InputDevice> devices;           // in the sound system's order
  std::optional<InputDevice> default_device;  // none when the system names none
};

struct StreamConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Both run on the sound system's thread; neither may block. `first_sample`
// counts the samples the stream delivered before this buffer (missing ones
// included, which come as silence), so a buffer's place in the stream is
// known.
struct StreamCallbacks {
  std::function<void(std::span<const float> buffer, std::uint64_t first_sample)> on_data;
  std::function<void(const std::string&)> on_error;
};

// Destroying a stream stops it: once the destructor returns no callback runs.
// start() once, from one thread; the others from any thread after it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
  // Small buffers while a recording runs, so that its last samples and each
  // pass of the silence watcher come soon; large ones while none does, so a
  // stream that runs all the time seldom wakes the sound server or velmora.
  // The stream never stops delivering, so the device is never closed or
  // suspended. Does not wait for the sound system.
  virtual Result<void> set_small_buffers(bool /*small*/) { return success(); }
  // Where, in the samples the stream delivers (counted as first_sample is),
  // the device's audio of this instant lies: what was delivered so far plus
  // what the device has recorded that is still on its way. None when the
  // stream cannot tell.
  virtual std::optional<std::uint64_t> position_now() { return std::nullopt; }
};

// Usable from any thread; each call stands alone.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<DeviceList> list_devices() = 0;
  virtual Result<StreamConfig> default_config(const InputDevice& device) = 0;
  // Builds a stream of 32-bit float samples in `config`; it delivers nothing
  // before start().
  virtual Result<std::unique_ptr<InputStream>> open(const InputDevice& device, const StreamConfig& config,
                                                    StreamCallbacks callbacks) = 0;
};

struct PulseOptions {
  // Bound on every wait for the sound server, so a hung server cannot hold a
  // caller forever.
  std::chrono::milliseconds server_timeout{4000};
  // Size of the buffers the server hands over while a recording runs: small,
  // so stopping a recording loses at most this much of its end.
  std::chrono::milliseconds fragment{10};
  // ... and while none runs: the device runs on, and delivers this seldom.
  std::chrono::milliseconds idle_fragment{500};
};

// The PulseAudio backend (also serves PipeWire through its PulseAudio server).
// Monitor sources are not input devices. The server is reached per call, so
// making the backend never fails for a missing server; calls do.
Result<std::shared_ptr<CaptureBackend>> make_pulse_backend(PulseOptions options = {});

}  // namespace velmora
