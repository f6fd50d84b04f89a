// Ten seconds of 48 kHz stereo and of 44.1 kHz mono down to 16 kHz mono, by our
// converter and by two established ones at their high-quality settings, which
// down-mix the same way first. The "x_realtime" counter is how many seconds of
// audio one second of one core converts.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <span>
#include <utility>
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

constexpr double kSeconds = 10.0;
constexpr std::uint32_t kTargetRate = 16000;

// The cases, as (rate, channels): a common device setting and a CD-rate mono one.
void cases(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rate", "ch"})->Args({48000, 2})->Args({44100, 1});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

std::uint32_t rate_of(const benchmark::State& state) { return static_cast<std::uint32_t>(state.range(0)); }
std::uint16_t channels_of(const benchmark::State& state) {
  return static_cast<std::uint16_t>(state.range(1));
}

// Speech-band tones with a little noise, different in each channel.
const std::vector<float>& input(std::uint32_t rate, std::uint16_t channels) {
  static std::map<std::pair<std::uint32_t, std::uint16_t>, std::vector<float>> made;
  auto& s = made[{rate, channels}];
  if (!s.empty()) return s;
  const auto frames = static_cast<std::size_t>(kSeconds * rate);
  s.resize(frames * channels);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / (1 << 24) - 0.5) * 0.02;
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double tone = 0.3 * std::sin(2 * std::numbers::pi * (c % 2 == 0 ? 220 : 1375) * t);
      s[i * channels + c] = static_cast<float>(c % 2 == 0 ? tone + noise : tone - noise);
    }
  }
  return s;
}

// The yardsticks take mono: stereo is down-mixed inside the timed loop as ours
// does it, mono is used where it lies.
struct MonoInput {
  std::vector<float> downmixed;
  std::span<const float> samples;
};

MonoInput mono_input(std::uint32_t rate, std::uint16_t channels) {
  const auto& samples = input(rate, channels);
  if (channels == 1) return {{}, samples};
  MonoInput mono{velmora::downmix_to_mono(samples, channels), {}};
  mono.samples = mono.downmixed;
  return mono;
}

void report(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Ours(benchmark::State& state) {
  velmora::ScopedLogCapture quiet([](velmora::LogStream, std::string_view) {});
  const std::uint32_t rate = rate_of(state);
  const std::uint16_t channels = channels_of(state);
  input(rate, channels);
  for (auto _ : state) {
    // The capture hands its buffer over; the copy made here is not part of the work.
    state.PauseTiming();
    velmora::CapturedAudio audio{input(rate, channels), rate, channels, false};
    state.ResumeTiming();
    auto out = velmora::resample_to_16k(std::move(audio));
    benchmark::DoNotOptimize(out->data());
  }
  report(state);
}
BENCHMARK(BM_Ours)->Apply(cases);

#ifdef HAVE_SOXR
void BM_Soxr_HQ(benchmark::State& state) {
  const std::uint32_t rate = rate_of(state);
  const std::uint16_t channels = channels_of(state);
  input(rate, channels);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  for (auto _ : state) {
    const MonoInput mono = mono_input(rate, channels);
    std::vector<float> out(mono.samples.size() * kTargetRate / rate + 64);
    size_t done = 0;
    soxr_oneshot(rate, kTargetRate, 1, mono.samples.data(), mono.samples.size(), nullptr, out.data(),
                 out.size(), &done, &io, &quality, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}
BENCHMARK(BM_Soxr_HQ)->Apply(cases);
#endif

#ifdef HAVE_SAMPLERATE
void BM_Libsamplerate_Best(benchmark::State& state) {
  const std::uint32_t rate = rate_of(state);
  const std::uint16_t channels = channels_of(state);
  input(rate, channels);
  for (auto _ : state) {
    const MonoInput mono = mono_input(rate, channels);
    std::vector<float> out(mono.samples.size() * kTargetRate / rate + 64);
    SRC_DATA data{};
    data.data_in = mono.samples.data();
    data.input_frames = static_cast<long>(mono.samples.size());
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size());
    data.src_ratio = static_cast<double>(kTargetRate) / rate;
    src_simple(&data, SRC_SINC_BEST_QUALITY, 1);
    benchmark::DoNotOptimize(out.data());
  }
  report(state);
}
BENCHMARK(BM_Libsamplerate_Best)->Apply(cases);
#endif

}  // namespace

BENCHMARK_MAIN();
