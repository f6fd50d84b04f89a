// Ten seconds of 48 kHz stereo down to 16 kHz mono, by our converter and by two
// established ones at their high-quality settings. The "x_realtime" counter is
// how many seconds of audio one second of one core converts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#ifdef HAVE_SOXR
#include <soxr.h>
#endif
#ifdef HAVE_SAMPLERATE
#include <samplerate.h>
#endif

#include "audio/resample.h"
#include "base/log.h"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 10.0;

// Speech-band tones with a little noise, different in each channel.
const std::vector<float>& input() {
  static const std::vector<float> samples = [] {
    const std::size_t frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> s(frames * 2);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.02;
      s[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t) + noise);
      s[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1375 * t) - noise);
    }
    return s;
  }();
  return samples;
}

void report(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& state) {
  velmora::ScopedLogCapture quiet([](velmora::LogStream, std::string_view) {});
  for (auto _ : state) {
    // The capture hands its buffer over; the copy made here is not part of the work.
    state.PauseTiming();
    velmora::CapturedAudio audio{input(), kRate, 2, false};
    state.ResumeTiming();
    auto out = velmora::resample_to_16k(std::move(audio));
    benchmark::DoNotOptimize(out->data());
  }
  report(state);
}
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef HAVE_SOXR
void BM_Soxr_HQ(benchmark::State& state) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  for (auto _ : state) {
    const auto mono = velmora::downmix_to_mono(input(), 2);
    std::vector<float> out(mono.size() / 3 + 64);
    size_t done = 0;
    soxr_oneshot(kRate, 16000, 1, mono.data(), mono.size(), nullptr, out.data(), out.size(), &done, &io, &quality,
                 nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}
BENCHMARK(BM_Soxr_HQ)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

#ifdef HAVE_SAMPLERATE
void BM_Libsamplerate_Best(benchmark::State& state) {
  for (auto _ : state) {
    auto mono = velmora::downmix_to_mono(input(), 2);
    std::vector<float> out(mono.size() / 3 + 64);
    SRC_DATA data{};
    data.data_in = mono.data();
    data.input_frames = static_cast<long>(mono.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = 16000.0 / kRate;
    src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}
BENCHMARK(BM_Libsamplerate_Best)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
