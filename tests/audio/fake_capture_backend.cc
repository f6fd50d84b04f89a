/*
 * A test double for an audio capture backend: tests script the device list, the default device and
 * failures for listing, config lookup, opening and starting, then drive opened streams by hand.
 * The backend and every FakeStream share one State behind a single mutex, so streams can outlive
 * the backend object. A stream joins the running list only after a successful start() and leaves
 * it in its destructor. feed and report_error call each running stream's callbacks synchronously
 * under the lock. Stream actions and release_starts notify the condition variable, which the
 * wait_for_* helpers block on until a count is reached or the timeout expires.
 */
#include "audio/fake_capture_backend.h"

#include <algorithm>
#include <stdexcept>

namespace velmora {

struct FakeCaptureBackend::State {
  // Mutable so the const query and wait helpers can lock and wait.
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  std::vector<Device> devices;
  std::optional<std::string> default_id;
  std::optional<std::string> listing_error;
  std::optional<std::string> open_error;
  std::optional<std::string> start_error;
  // While true, every start() blocks until release_starts clears it.
  bool holding_starts = false;
  bool throw_on_listing = false;
  // Counts only streams destroyed while in the running list, not every stream destroyed.
  int stopped = 0;
  int opened = 0;
  int positions_asked = 0;
  std::optional<std::string> last_opened_id;
  // An empty value makes position_now report no position; the default 0 makes it report exactly
  // the delivered sample count.
  std::optional<std::int64_t> in_flight = 0;
  // Raw pointers, valid because each stream removes itself in its destructor before it goes away.
  std::vector<FakeStream*> running;
};

class FakeStream final : public InputStream {
 public:
  FakeStream(std::shared_ptr<FakeCaptureBackend::State> state, StreamCallbacks callbacks)
      : m_state(std::move(state)), m_callbacks(std::move(callbacks)) {}

  ~FakeStream() override {
    std::lock_guard guard(m_state->lock);
    // std::erase removes every copy, so a stream started twice still adds one to stopped; a stream
    // never started, or whose start failed, leaves stopped unchanged.
    if (std::erase(m_state->running, this) > 0) ++m_state->stopped;
    m_state->changed.notify_all();
  }

  Result<void> start() override {
    std::unique_lock guard(m_state->lock);
    // The start error is read after the wait, so fail_start set while starts are held still
    // applies once they are released.
    m_state->changed.wait(guard, [&] { return !m_state->holding_starts; });
    // A failed start leaves the stream out of running, so feed never reaches it.
    if (m_state->start_error) return Error{*m_state->start_error};
    m_state->running.push_back(this);
    m_state->changed.notify_all();
    return success();
  }

  Result<void> set_small_buffers(bool small) override {
    std::lock_guard guard(m_state->lock);
    small_buffers = small;
    m_state->changed.notify_all();
    return success();
  }

  std::optional<std::uint64_t> position_now() override {
    std::lock_guard guard(m_state->lock);
    ++m_state->positions_asked;
    m_state->changed.notify_all();
    if (!m_state->in_flight) return std::nullopt;
    // Delivered 480 with in_flight 32 gives 512; in_flight -1000 would go negative and is clamped
    // to 0.
    return static_cast<std::uint64_t>(
        std::max<std::int64_t>(static_cast<std::int64_t>(delivered) + *m_state->in_flight, 0));
  }

  // With the state's lock held.
  void deliver(std::span<const float> buffer) {
    m_callbacks.on_data(buffer, delivered);
    // Advanced after the callback so it receives the offset of the buffer's first sample: two
    // 256-sample feeds pass offsets 0 and 256.
    delivered += buffer.size();
  }
  void fail(const std::string& text) { m_callbacks.on_error(text); }

  // Guarded by the state's lock.
  bool small_buffers = false;
  std::uint64_t delivered = 0;

 private:
  std::shared_ptr<FakeCaptureBackend::State> m_state;
  StreamCallbacks m_callbacks;
};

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
  for (auto* stream : m_state->running) stream->deliver(buffer);
  // Returns how many streams received the buffer, 0 if none are running.
  return static_cast<int>(m_state->running.size());
}

void FakeCaptureBackend::report_error(const std::string& text) {
  std::lock_guard guard(m_state->lock);
  for (auto* stream : m_state->running) stream->fail(text);
}

void FakeCaptureBackend::set_samples_in_flight(std::optional<std::int64_t> samples) {
  std::lock_guard guard(m_state->lock);
  m_state->in_flight = samples;
}

bool FakeCaptureBackend::wait_for_positions_asked(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(m_state->lock);
  // Unlike the other waits this accepts a count at or above the target; returns false on timeout.
  return m_state->changed.wait_for(guard, timeout, [&] { return m_state->positions_asked >= count; });
}

int FakeCaptureBackend::streams_opened() const {
  std::lock_guard guard(m_state->lock);
  return m_state->opened;
}

int FakeCaptureBackend::streams_running() const {
  std::lock_guard guard(m_state->lock);
  return static_cast<int>(m_state->running.size());
}

int FakeCaptureBackend::streams_with_small_buffers() const {
  std::lock_guard guard(m_state->lock);
  return static_cast<int>(std::count_if(m_state->running.begin(), m_state->running.end(),
                                        [](auto* s) { return s->small_buffers; }));
}

bool FakeCaptureBackend::wait_for_small_buffers(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(m_state->lock);
  return m_state->changed.wait_for(guard, timeout, [&] {
    // Exact equality, so the wait also succeeds when streams drop out of running down to the
    // target.
    return std::count_if(m_state->running.begin(), m_state->running.end(),
                         [](auto* s) { return s->small_buffers; }) == count;
  });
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
    // The default is matched by id; if it names no listed device, default_device stays unset.
    if (m_state->default_id == device.id) list.default_device = input;
    list.devices.push_back(std::move(input));
  }
  return list;
}

Result<StreamConfig> FakeCaptureBackend::default_config(const InputDevice& device) {
  std::lock_guard guard(m_state->lock);
  for (const auto& known : m_state->devices) {
    // The first entry with a matching id decides the result; an id no longer listed yields the
    // unplugged error.
    if (known.id != device.id) continue;
    if (known.config_error) return Error{*known.config_error};
    return known.config;
  }
  return Error{"device unplugged"};
}

Result<std::unique_ptr<InputStream>> FakeCaptureBackend::open(const InputDevice& device, const StreamConfig&,
                                                              StreamCallbacks callbacks) {
  std::lock_guard guard(m_state->lock);
  // The open error is checked before counting, so a failed open changes neither opened nor
  // last_opened_id.
  if (m_state->open_error) return Error{*m_state->open_error};
  ++m_state->opened;
  m_state->last_opened_id = device.id;
  // The requested config is ignored, and the stream is returned unstarted; it receives nothing
  // from feed until start() succeeds.
  return std::unique_ptr<InputStream>(std::make_unique<FakeStream>(m_state, std::move(callbacks)));
}

}  // namespace velmora
