// How the pre-warmed microphone serves a press: the capture is opened as at
// start-up, left idle, then started again and again. For each press:
//   - the time from the start to the first buffer the sound server delivers
//     after it;
//   - whether the sound of the press's own instant is in the recording: a
//     tone of 200 ms is played into the sink the microphone hears, timed by
//     the server's clock to begin at the instant of the press, and looked for
//     in the recording: where it begins (a recording that begins inside it
//     lost its start) and how much of it is there;
//   - how much longer the recording is than the time from the press to the
//     stop, 600 ms later (audio from before the press taken in, or after
//     the stop; less: audio lost).
// Run against a sound server whose default source hears the sink (the
// private one of scripts/with-pulse or scripts/with-pipewire: sink "vspk",
// source "vmic"); with idle times above 5 s it has suspended an unused
// source by the press.
//   first_samples [PRESSES] [IDLE_MS] [FRAGMENT_MS] [SINK]
//   (default 10 presses, 7000 ms apart, the backend's own buffer size, vspk)
// Only the capture's interface that every version of it has is used, so the
// same measurement builds against an older capture too.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/resample.h"
#include "base/log.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint32_t kToneRate = 48000;
constexpr double kToneSeconds = 0.2;
constexpr float kToneLevel = 0.5f;
constexpr auto kRecordingLength = 600ms;

// The sound server's backend, noting when the first audio after a press arrives.
class TimedBackend final : public CaptureBackend {
 public:
  explicit TimedBackend(std::shared_ptr<CaptureBackend> inner) : m_inner(std::move(inner)) {}

  Result<DeviceList> list_devices() override { return m_inner->list_devices(); }
  Result<StreamConfig> default_config(const InputDevice& device) override {
    return m_inner->default_config(device);
  }
  Result<std::unique_ptr<InputStream>> open(const InputDevice& device, const StreamConfig& config,
                                            StreamCallbacks callbacks) override {
    // Whatever else the capture's data callback is told about a buffer is
    // handed on as it came.
    callbacks.on_data = [this, on_data = std::move(callbacks.on_data)](auto buffer, auto... place) {
      Clock::rep none = 0;
      m_first_buffer.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
      on_data(buffer, place...);
    };
    return m_inner->open(device, config, std::move(callbacks));
  }

  // Forgets the buffers so far; the next one is the first again.
  void rearm() { m_first_buffer.store(0); }
  std::optional<Clock::time_point> first_buffer() const {
    const auto at = m_first_buffer.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

 private:
  std::shared_ptr<CaptureBackend> m_inner;
  std::atomic<Clock::rep> m_first_buffer{0};
};

// Plays silence into a sink, and a tone where it is asked for, on the server's
// clock: the stream's own time says which of its samples plays now.
class TonePlayer {
 public:
  static std::unique_ptr<TonePlayer> open(const std::string& sink) {
    auto player = std::unique_ptr<TonePlayer>(new TonePlayer());
    return player->connect(sink) ? std::move(player) : nullptr;
  }

  ~TonePlayer() {
    if (m_loop) pa_threaded_mainloop_stop(m_loop);
    if (m_stream) pa_stream_unref(m_stream);
    if (m_context) {
      pa_context_disconnect(m_context);
      pa_context_unref(m_context);
    }
    if (m_loop) pa_threaded_mainloop_free(m_loop);
  }

  // Plays the tone from `lead` after now on; the instant it begins.
  std::optional<Clock::time_point> tone_after(std::chrono::milliseconds lead) {
    pa_threaded_mainloop_lock(m_loop);
    pa_usec_t playing = 0;
    const bool known = pa_stream_get_time(m_stream, &playing) == 0;
    const auto now = Clock::now();
    if (known) {
      const double at = static_cast<double>(playing) / 1e6 + std::chrono::duration<double>(lead).count();
      m_tone_from = static_cast<std::int64_t>(at * kToneRate);
    }
    pa_threaded_mainloop_unlock(m_loop);
    if (!known) return std::nullopt;
    return now + lead;
  }

 private:
  TonePlayer() = default;

  bool connect(const std::string& sink) {
    m_loop = pa_threaded_mainloop_new();
    m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "first_samples");
    pa_context_set_state_callback(m_context, &TonePlayer::on_change, this);
    if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_threaded_mainloop_lock(m_loop);
    pa_threaded_mainloop_start(m_loop);
    while (pa_context_get_state(m_context) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))) {
        pa_threaded_mainloop_unlock(m_loop);
        return false;
      }
      pa_threaded_mainloop_wait(m_loop);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kToneRate, 1};
    m_stream = pa_stream_new(m_context, "tone at the press", &spec, nullptr);
    pa_stream_set_state_callback(m_stream, &TonePlayer::on_stream_change, this);
    pa_stream_set_write_callback(m_stream, &TonePlayer::on_write, this);
    pa_buffer_attr attr{
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(50000, &spec)),
        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_NOT_MONOTONIC);
    pa_stream_connect_playback(m_stream, sink.c_str(), &attr, flags, nullptr, nullptr);
    while (pa_stream_get_state(m_stream) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) {
        pa_threaded_mainloop_unlock(m_loop);
        return false;
      }
      pa_threaded_mainloop_wait(m_loop);
    }
    pa_threaded_mainloop_unlock(m_loop);
    return true;
  }

  static void on_change(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<TonePlayer*>(self)->m_loop, 0);
  }
  static void on_stream_change(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<TonePlayer*>(self)->m_loop, 0);
  }

  static void on_write(pa_stream* stream, size_t bytes, void* userdata) {
    auto* self = static_cast<TonePlayer*>(userdata);
    std::vector<float> samples(bytes / sizeof(float));
    const auto tone_samples = static_cast<std::int64_t>(kToneSeconds * kToneRate);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const std::int64_t at = self->m_written + static_cast<std::int64_t>(i) - self->m_tone_from;
      if (self->m_tone_from >= 0 && at >= 0 && at < tone_samples)
        samples[i] =
            kToneLevel * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * at / kToneRate));
    }
    self->m_written += static_cast<std::int64_t>(samples.size());
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  pa_threaded_mainloop* m_loop = nullptr;
  pa_context* m_context = nullptr;
  pa_stream* m_stream = nullptr;
  std::int64_t m_written = 0;     // with the loop locked
  std::int64_t m_tone_from = -1;  // with the loop locked: the sample the tone begins at
};

// Where the tone lies in a 16 kHz recording: its first and last loud sample.
struct Heard {
  std::optional<std::size_t> onset;
  std::size_t length = 0;
};

Heard find_tone(const std::vector<float>& samples) {
  Heard heard;
  std::size_t last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) < kToneLevel / 4) continue;
    if (!heard.onset) heard.onset = i;
    last = i;
  }
  if (heard.onset) heard.length = last - *heard.onset + 1;
  return heard;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run(int presses, int idle_ms, int fragment_ms, const std::string& sink) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  PulseOptions options;
  if (fragment_ms > 0) options.fragment = std::chrono::milliseconds(fragment_ms);
  auto pulse = make_pulse_backend(options);
  if (!pulse) {
    std::fprintf(stderr, "no sound server: %s\n", pulse.error().c_str());
    return 1;
  }
  auto player = TonePlayer::open(sink);
  if (!player) {
    std::fprintf(stderr, "cannot play into the sink '%s'\n", sink.c_str());
    return 1;
  }
  auto backend = std::make_shared<TimedBackend>(*pulse);
  AudioCapture capture(backend);
  if (auto opened = capture.open_input_stream("default"); !opened) {
    std::fprintf(stderr, "cannot open the microphone: %s\n", opened.error().c_str());
    return 1;
  }
  // A stream's clock is rough for its first seconds.
  std::this_thread::sleep_for(3s);

  std::vector<double> waits_ms;
  std::vector<double> heard_ms;
  std::vector<double> excess_ms;
  int whole = 0;
  for (int press = 0; press < presses; ++press) {
    std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
    const auto pressed = player->tone_after(300ms);
    if (!pressed) {
      std::fprintf(stderr, "press %d: the player's clock is not known\n", press + 1);
      return 1;
    }
    std::this_thread::sleep_until(*pressed);
    backend->rearm();
    if (auto started = capture.start_capture("default"); !started) {
      std::fprintf(stderr, "cannot start: %s\n", started.error().c_str());
      return 1;
    }
    // The stop after the tone and as much again, once the first samples came.
    const auto deadline = Clock::now() + 5s;
    while ((!backend->first_buffer() || Clock::now() < *pressed + kRecordingLength) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    const auto stopped = Clock::now();
    auto recorded = capture.stop_capture();
    const auto first = backend->first_buffer();
    if (!recorded || !first) {
      std::fprintf(stderr, "press %d: no samples within 5 s\n", press + 1);
      return 1;
    }
    auto samples = resample_to_16k(std::move(*recorded));
    if (!samples) return 1;
    const Heard tone = find_tone(*samples);

    const double wait = std::chrono::duration<double, std::milli>(*first - *pressed).count();
    waits_ms.push_back(wait);
    const double length = static_cast<double>(tone.length) / 16.0;
    heard_ms.push_back(length);
    const double excess = static_cast<double>(samples->size()) / 16.0 -
                          std::chrono::duration<double, std::milli>(stopped - *pressed).count();
    excess_ms.push_back(excess);
    // Sounding within the recording's first millisecond (one period of the
    // tone): the recording began after the press's instant.
    std::string where = "missing";
    if (tone.onset && *tone.onset < 16) {
      where = "already sounding when the recording begins";
    } else if (tone.onset) {
      char text[64];
      std::snprintf(text, sizeof text, "begins %.1f ms into it", static_cast<double>(*tone.onset) / 16.0);
      where = text;
    }
    if (tone.onset && *tone.onset >= 16 && length >= kToneSeconds * 1000.0 - 2.0) ++whole;
    std::printf(
        "press %2d: first samples after %7.2f ms; %5.1f of the press's %.0f ms tone in the recording (%s); "
        "the recording %+.1f ms longer than press to stop\n",
        press + 1, wait, length, kToneSeconds * 1000.0, where.c_str(), excess);
  }
  std::printf(
      "over %d presses %d ms apart: press to first samples median %.2f ms, worst %.2f ms; "
      "the sound of the press's instant wholly in the recording %d of %d times "
      "(median %.1f of %.0f ms of it there, least %.1f ms); "
      "recordings longer than press to stop by %.1f to %.1f ms (median %.1f ms)\n",
      presses, idle_ms, median(waits_ms), *std::max_element(waits_ms.begin(), waits_ms.end()), whole, presses,
      median(heard_ms), kToneSeconds * 1000.0, *std::min_element(heard_ms.begin(), heard_ms.end()),
      *std::min_element(excess_ms.begin(), excess_ms.end()),
      *std::max_element(excess_ms.begin(), excess_ms.end()), median(excess_ms));
  return 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int idle_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 7000;
  const int fragment_ms = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string sink = argc > 4 ? argv[4] : "vspk";
  return velmora::run(presses, idle_ms, fragment_ms, sink);
}
