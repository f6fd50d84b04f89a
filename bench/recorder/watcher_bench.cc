// One silence-watcher pass at the end of a long recording (48 kHz stereo):
// the whole-recording recomputation against the detector reading the
// recording where the capture keeps it, what the capture hands out for a
// pass under the lock the audio callback also takes, and what the audio
// callback itself costs now that it converts as the recording is made.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "audio/capture.h"
#include "audio/fake_capture_backend.h"
#include "audio/resample.h"
#include "base/log.h"
#include "streaming/silence.h"

namespace velmora {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kPassSamples = kRate * kChannels * 7 / 10;  // 700 ms

std::vector<float> speech_like(std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    // Two seconds of sound, one of pause, over and over.
    const bool voiced = (i / (kRate * kChannels)) % 3 != 2;
    out[i] = voiced ? 0.2f * std::sin(static_cast<float>(i) * 0.031f) : 0.0f;
  }
  return out;
}

const std::vector<float>& source() {
  static const std::vector<float> samples = speech_like(std::size_t{kRate} * kChannels * 460);
  return samples;
}

std::span<const float> source_part(std::size_t begin, std::size_t count) {
  return std::span<const float>(source()).subspan(begin, count);
}

CapturedAudio first(std::size_t seconds) {
  const auto part = source_part(0, std::size_t{kRate} * kChannels * seconds);
  return CapturedAudio{{part.begin(), part.end()}, kRate, kChannels, false};
}

// What every pass does when it recomputes the whole recording.
void BM_WatcherPassWhole(benchmark::State& state) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  const CapturedAudio snapshot = first(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto samples = resample_to_16k(snapshot);  // copies, as the snapshot is a copy
    benchmark::DoNotOptimize(silence_stop(*samples, 0.005f, 1500));
  }
}
BENCHMARK(BM_WatcherPassWhole)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(5);

// A real capture holding a recording of `seconds`, fed by the fake sound system.
struct Recording {
  explicit Recording(std::size_t seconds) {
    backend->set_devices({{"mic-a", "Desk Mic", {kRate, kChannels}}});
    backend->set_default("mic-a");
    (void)capture.start_capture("Desk Mic");
    const std::size_t total = std::size_t{kRate} * kChannels * seconds;
    // In buffers of 10 ms, as the sound server hands them over while recording.
    while (fed < total) feed(std::min(total - fed, kTenMs));
  }
  void feed(std::size_t samples) {
    backend->feed(source_part(fed, samples));
    fed += samples;
  }
  // The next 700 ms arrive from the sound system.
  void feed_a_pass() {
    for (std::size_t done = 0; done < kPassSamples; done += kTenMs) feed(kTenMs);
  }

  static constexpr std::size_t kTenMs = kRate * kChannels / 100;
  ScopedLogCapture quiet{[](LogStream, std::string_view) {}};
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  AudioCapture capture{backend};
  std::size_t fed = 0;
};

// What the capture hands out for each pass, under the samples lock: a view
// of the final samples and the conversion of the last partial chunk.
void BM_Snapshot(benchmark::State& state) {
  Recording recording(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    recording.feed_a_pass();
    state.ResumeTiming();
    auto snapshot = recording.capture.snapshot_samples();
    benchmark::DoNotOptimize(snapshot->rest.data());
  }
}
BENCHMARK(BM_Snapshot)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A whole pass as the watcher makes it: the snapshot and the silence test.
void BM_WatcherPass(benchmark::State& state) {
  Recording recording(static_cast<std::size_t>(state.range(0)));
  SilenceDetector detector(0.005f, 1500);
  for (auto _ : state) {
    state.PauseTiming();
    recording.feed_a_pass();
    state.ResumeTiming();
    detector.update(*recording.capture.snapshot_samples());
    benchmark::DoNotOptimize(detector.check());
  }
}
BENCHMARK(BM_WatcherPass)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The audio callback's work for one second of audio in 10 ms buffers: kept
// and converted to 16 kHz as it comes.
void BM_CallbackPerSecondOfAudio(benchmark::State& state) {
  Recording recording(0);
  for (auto _ : state) {
    if (recording.fed + 100 * Recording::kTenMs > source().size()) {
      state.PauseTiming();
      (void)recording.capture.stop_capture();
      (void)recording.capture.start_capture("Desk Mic");
      recording.fed = 0;
      state.ResumeTiming();
    }
    for (int i = 0; i < 100; ++i) recording.feed(Recording::kTenMs);
  }
}
BENCHMARK(BM_CallbackPerSecondOfAudio)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velmora
