// A capture backend for tests: devices and failures are set up by the test,
// and buffers are fed from the test's own thread as if the sound system's
// thread delivered them. A stream says its position is what it has delivered
// plus what the test says is on its way (0 unless set).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture_backend.h"

namespace velmora {

class FakeStream;

class FakeCaptureBackend final : public CaptureBackend {
 public:
  struct Device {
    Device(std::string id, std::optional<std::string> name, StreamConfig config = {48000, 1},
           std::optional<std::string> config_error = std::nullopt)
        : id(std::move(id)), name(std::move(name)), config(config), config_error(std::move(config_error)) {}

    std::string id;
    std::optional<std::string> name;  // none: the name cannot be read
    StreamConfig config;
    std::optional<std::string> config_error;
  };

  FakeCaptureBackend();

  // Set-up; all of it may also change while streams run.
  void set_devices(std::vector<Device> devices);
  void set_default(std::optional<std::string> id);
  void fail_listing(std::optional<std::string> error);
  void fail_open(std::optional<std::string> error);
  void fail_start(std::optional<std::string> error);
  // Makes list_devices() throw, like a backend with a fault of its own.
  void throw_on_listing(bool on);
  // Holds every start() until release_starts(), like a server that hangs.
  void hold_starts();
  void release_starts();

  // Delivers one buffer to every running stream on the calling thread and
  // returns how many streams got it.
  int feed(std::span<const float> buffer);
  // What position_now() adds to the samples delivered (negative: the device
  // delivered ahead of time); none: the streams cannot tell.
  void set_samples_in_flight(std::optional<std::int64_t> samples);
  // Reports a stream error to every running stream.
  void report_error(const std::string& text);

  // Waits, bounded, until the streams were asked for their position `count`
  // times in all.
  bool wait_for_positions_asked(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int streams_opened() const;
  int streams_running() const;
  int streams_stopped() const;  // started streams destroyed since
  // Running streams asked for small buffers (a recording runs).
  int streams_with_small_buffers() const;
  bool wait_for_small_buffers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::optional<std::string> last_opened_id() const;
  // Waits, bounded, until exactly `count` streams run.
  bool wait_for_running(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  bool wait_for_stopped(int count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  Result<DeviceList> list_devices() override;
  Result<StreamConfig> default_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> open(const InputDevice& device, const StreamConfig& config,
                                            StreamCallbacks callbacks) override;

  struct State;

 private:
  std::shared_ptr<State> m_state;
};

}  // namespace velmora
