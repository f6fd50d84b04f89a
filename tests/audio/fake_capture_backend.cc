#include "audio/fake_capture_backend.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

struct FakeCaptureBackend::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::vector<Device> devices;
  std::optional<std::string> default_id;
  std::optional<std::string> listing_error;
  std::optional<std::string> open_error;
  std::optional<std::string> start_error;
  bool holding_starts = false;
  bool throw_on_listing = false;
  int stopped = 0;
  int opened = 0;
  std::optional<std::string> last_opened_id;
  std::vector<StreamCallbacks*> running;
  std::vector<const StreamCallbacks*> paused;
};

namespace {

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeCaptureBackend::State> state, StreamCallbacks callbacks)
      : m_state(std::move(state)), m_callbacks(std::move(callbacks)) {}

  ~FakeStream() override {
    std::lock_guard guard(m_state->lock);
    if (std::erase(m_state->running, &m_callbacks) > 0) ++m_state->stopped;
    std::erase(m_state->paused, &m_callbacks);
    m_state->changed.notify_all();
  }

  Result<void> start() override {
    std::unique_lock guard(m_state->lock);
    m_state->changed.wait(guard, [&] { return !m_state->holding_starts; });
    if (m_state->start_error) return Error{*m_state->start_error};
    m_state->running.push_back(&m_callbacks);
    m_state->changed.notify_all();
    return success();
  }

  Result<void> set_paused(bool paused) override {
    std::lock_guard guard(m_state->lock);
    std::erase(m_state->paused, &m_callbacks);
    if (paused) m_state->paused.push_back(&m_callbacks);
    m_state->changed.notify_all();
    return success();
  }

 private:
  std::shared_ptr<FakeCaptureBackend::State> m_state;
  StreamCallbacks m_callbacks;
};

}  // namespace

FakeCaptureBackend::FakeCaptureBackend() : m_state(std::make_shared<State>()) {}

void FakeCaptureBackend::set_devices(std::vector<Device> devices) {
  std::lock_guard guard(m_state->lock);
  m_state->devices = std::move(devices);
}

void FakeCaptureBackend::set_default(std::optional<std::string> id) {
  std::lock_guard guard(m_state->lock);
  m_state->default_id = std::move(id);
}

void FakeCaptureBackend::fail_listing(std::optional<std::string> error) {
  std::lock_guard guard(m_state->lock);
  m_state->listing_error = std::move(error);
}

void FakeCaptureBackend::fail_open(std::optional<std::string> error) {
  std::lock_guard guard(m_state->lock);
  m_state->open_error = std::move(error);
}

void FakeCaptureBackend::fail_start(std::optional<std::string> error) {
  std::lock_guard guard(m_state->lock);
  m_state->start_error = std::move(error);
}

void FakeCaptureBackend::throw_on_listing(bool on) {
  std::lock_guard guard(m_state->lock);
  m_state->throw_on_listing = on;
}

void FakeCaptureBackend::hold_starts() {
  std::lock_guard guard(m_state->lock);
  m_state->holding_starts = true;
}

void FakeCaptureBackend::release_starts() {
  {
    std::lock_guard guard(m_state->lock);
    m_state->holding_starts = false;
  }
  m_state->changed.notify_all();
}

int FakeCaptureBackend::feed(std::span<const float> buffer) {
  std::lock_guard guard(m_state->lock);
  for (auto* callbacks : m_state->running) callbacks->on_data(buffer);
  return static_cast<int>(m_state->running.size());
}

void FakeCaptureBackend::report_error(const std::string& text) {
  std::lock_guard guard(m_state->lock);
  for (auto* callbacks : m_state->running) callbacks->on_error(text);
}

int FakeCaptureBackend::streams_opened() const {
  std::lock_guard guard(m_state->lock);
  return m_state->opened;
}

int FakeCaptureBackend::streams_running() const {
  std::lock_guard guard(m_state->lock);
  return static_cast<int>(m_state->running.size());
}

int FakeCaptureBackend::streams_paused() const {
  std::lock_guard guard(m_state->lock);
  return static_cast<int>(m_state->paused.size());
}

int FakeCaptureBackend::streams_stopped() const {
  std::lock_guard guard(m_state->lock);
  return m_state->stopped;
}

std::optional<std::string> FakeCaptureBackend::last_opened_id() const {
  std::lock_guard guard(m_state->lock);
  return m_state->last_opened_id;
}

bool FakeCaptureBackend::wait_for_running(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(m_state->lock);
  return m_state->changed.wait_for(guard, timeout,
                                   [&] { return static_cast<int>(m_state->running.size()) == count; });
}

bool FakeCaptureBackend::wait_for_stopped(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(m_state->lock);
  return m_state->changed.wait_for(guard, timeout, [&] { return m_state->stopped == count; });
}

Result<DeviceList> FakeCaptureBackend::list_devices() {
  std::lock_guard guard(m_state->lock);
  if (m_state->throw_on_listing) throw std::runtime_error("fake backend fault");
  if (m_state->listing_error) return Error{*m_state->listing_error};
  DeviceList list;
  for (const auto& device : m_state->devices) {
    InputDevice input{device.id, device.name};
    if (m_state->default_id == device.id) list.default_device = input;
    list.devices.push_back(std::move(input));
  }
  return list;
}

Result<StreamConfig> FakeCaptureBackend::default_config(const InputDevice& device) {
  std::lock_guard guard(m_state->lock);
  for (const auto& known : m_state->devices) {
    if (known.id != device.id) continue;
    if (known.config_error) return Error{*known.config_error};
    return known.config;
  }
  return Error{"device unplugged"};
}

Result<std::unique_ptr<InputStream>> FakeCaptureBackend::open(const InputDevice& device, const StreamConfig&,
                                                              StreamCallbacks callbacks) {
  std::lock_guard guard(m_state->lock);
  if (m_state->open_error) return Error{*m_state->open_error};
  ++m_state->opened;
  m_state->last_opened_id = device.id;
  return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(m_state, std::move(callbacks)));
}

}  // namespace velmora
