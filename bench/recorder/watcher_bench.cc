// One silence-watcher pass at the end of a 300 s recording (48 kHz stereo):
// the whole-recording recomputation against the incremental detector.
#include <benchmark/benchmark.h>

#include <cmath>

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
  static const std::vector<float> samples = speech_like(std::size_t{kRate} * kChannels * 330);
  return samples;
}

CapturedAudio first(std::size_t seconds) {
  return CapturedAudio{{source().begin(), source().begin() + static_cast<std::ptrdiff_t>(std::size_t{kRate} * kChannels * seconds)},
                       kRate, kChannels, false};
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

// A pass of the incremental detector: 700 ms of new audio each time.
void BM_WatcherPassIncremental(benchmark::State& state) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  CapturedAudio audio = first(static_cast<std::size_t>(state.range(0)));
  audio.samples.reserve(source().size());
  SilenceDetector detector(0.005f, 1500);
  (void)detector.update(audio);
  std::size_t next = audio.samples.size();
  for (auto _ : state) {
    state.PauseTiming();
    audio.samples.insert(audio.samples.end(), source().begin() + static_cast<std::ptrdiff_t>(next),
                         source().begin() + static_cast<std::ptrdiff_t>(next + kPassSamples));
    next += kPassSamples;
    state.ResumeTiming();
    benchmark::DoNotOptimize(detector.update(audio));
    benchmark::DoNotOptimize(detector.check());
  }
}
BENCHMARK(BM_WatcherPassIncremental)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(20);

// The copy the capture hands out for each pass (its own cost, outside the watcher).
void BM_SnapshotCopy(benchmark::State& state) {
  const CapturedAudio snapshot = first(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    CapturedAudio copy = snapshot;
    benchmark::DoNotOptimize(copy.samples.data());
  }
}
BENCHMARK(BM_SnapshotCopy)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace velmora
