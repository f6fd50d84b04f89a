// How long after a press the pre-warmed microphone's first samples arrive:
// the capture is opened as at start-up, left idle, then started again and
// again, and the time from each start to the first buffer it records is
// taken. Run against a sound server (scripts/with-pulse gives a private one).
//   first_samples [PRESSES] [IDLE_MS] [FRAGMENT_MS]
//   (default 20 presses, 1000 ms apart, the backend's own buffer size)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "base/log.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;

// The sound server's backend, noting when a buffer arrives.
class TimedBackend final : public CaptureBackend {
 public:
  explicit TimedBackend(std::shared_ptr<CaptureBackend> inner) : m_inner(std::move(inner)) {}

  Result<DeviceList> list_devices() override { return m_inner->list_devices(); }
  Result<StreamConfig> default_config(const InputDevice& device) override {
    return m_inner->default_config(device);
  }
  Result<std::unique_ptr<InputStream>> open(const InputDevice& device, const StreamConfig& config,
                                            StreamCallbacks callbacks) override {
    auto on_data = std::move(callbacks.on_data);
    callbacks.on_data = [this, on_data = std::move(on_data)](std::span<const float> buffer) {
      const auto now = Clock::now().time_since_epoch().count();
      Clock::rep none = 0;
      m_first_buffer.compare_exchange_strong(none, now);
      on_data(buffer);
    };
    return m_inner->open(device, config, std::move(callbacks));
  }

  // Forgets the buffers so far; the next one is the first again.
  void rearm() { m_first_buffer.store(0); }
  // When the first buffer since rearm() arrived; none yet.
  std::optional<Clock::time_point> first_buffer() const {
    const auto at = m_first_buffer.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  std::shared_ptr<CaptureBackend> m_inner;
  std::atomic<Clock::rep> m_first_buffer{0};
};

int run(int presses, int idle_ms, int fragment_ms) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  PulseOptions options;
  if (fragment_ms > 0) options.fragment = std::chrono::milliseconds(fragment_ms);
  auto pulse = make_pulse_backend(options);
  if (!pulse) {
    std::fprintf(stderr, "no sound server: %s\n", pulse.error().c_str());
    return 1;
  }
  auto backend = std::make_shared<TimedBackend>(*pulse);
  AudioCapture capture(backend);
  if (auto opened = capture.open_input_stream("default"); !opened) {
    std::fprintf(stderr, "cannot open the microphone: %s\n", opened.error().c_str());
    return 1;
  }
  std::vector<double> waits_ms;
  for (int press = 0; press < presses; ++press) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    // Buffers that arrive before the press (an unpaused stream delivers
    // all the time) do not count.
    const auto pressed = Clock::now();
    backend->rearm();
    if (auto started = capture.start_capture("default"); !started) {
      std::fprintf(stderr, "cannot start: %s\n", started.error().c_str());
      return 1;
    }
    std::optional<Clock::time_point> first;
    while (!(first = backend->first_buffer()) && Clock::now() - pressed < std::chrono::seconds(2))
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)capture.stop_capture();
    if (!first) {
      std::fprintf(stderr, "press %d: no samples within 2 s\n", press + 1);
      return 1;
    }
    const double ms = std::chrono::duration<double, std::milli>(*first - pressed).count();
    waits_ms.push_back(ms);
    std::printf("press %2d: first samples after %6.2f ms\n", press + 1, ms);
  }
  std::sort(waits_ms.begin(), waits_ms.end());
  std::printf("press to first samples over %d presses: median %.2f ms, worst %.2f ms\n", presses,
              waits_ms[waits_ms.size() / 2], waits_ms.back());
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int idle_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 1000;
  const int fragment_ms = argc > 3 ? std::atoi(argv[3]) : 0;
  return velmora::run(presses, idle_ms, fragment_ms);
}
