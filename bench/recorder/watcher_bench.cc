// One silence-watcher pass at the end of a long recording (48 kHz stereo):
// the whole-recording recomputation against the incremental detector, and
// what the capture hands out for a pass, under the lock the audio callback
// also takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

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

// The source from `start` on, as a pass is handed it (700 ms of it).
CapturedSince pass_piece(std::size_t start, std::size_t count = kPassSamples) {
  const auto fresh = source_part(start, count);
  return CapturedSince{
      .samples = {fresh.begin(), fresh.end()}, .start = start, .sample_rate = kRate, .channels = kChannels};
}

// A detector that has watched the first `samples` of the source pass by pass,
// so its buffers have grown as they do in a recording.
void watch_up_to(SilenceDetector& detector, std::size_t samples) {
  for (std::size_t start = 0; start < samples; start += kPassSamples) {
    (void)detector.update(pass_piece(start, std::min(kPassSamples, samples - start)));
  }
}

// The incremental detector alone: 700 ms of new audio each pass.
void BM_WatcherPassIncremental(benchmark::State& state) {
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  const std::size_t recorded = std::size_t{kRate} * kChannels * static_cast<std::size_t>(state.range(0));
  SilenceDetector detector(0.005f, 1500);
  watch_up_to(detector, recorded);
  std::size_t next = recorded;
  for (auto _ : state) {
    state.PauseTiming();
    CapturedSince piece = pass_piece(next);
    next += kPassSamples;
    state.ResumeTiming();
    benchmark::DoNotOptimize(detector.update(piece));
    benchmark::DoNotOptimize(detector.check());
  }
}
BENCHMARK(BM_WatcherPassIncremental)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(200);

// A real capture holding a recording of `seconds`, fed by the fake sound system.
struct Recording {
  explicit Recording(std::size_t seconds) {
    backend->set_devices({{"mic-a", "Desk Mic", {kRate, kChannels}}});
    backend->set_default("mic-a");
    (void)capture.start_capture("Desk Mic");
    fed = std::size_t{kRate} * kChannels * seconds;
    backend->feed(source_part(0, fed));
  }
  // The next 700 ms arrive from the sound system.
  void feed_a_pass() {
    backend->feed(source_part(fed, kPassSamples));
    fed += kPassSamples;
  }

  ScopedLogCapture quiet{[](LogStream, std::string_view) {}};
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  AudioCapture capture{backend};
  std::size_t fed = 0;
};

// The copy the capture hands out for each pass (its own cost, outside the
// watcher): the audio since the last pass, under the samples lock.
void BM_SnapshotCopy(benchmark::State& state) {
  Recording recording(static_cast<std::size_t>(state.range(0)));
  CaptureCursor cursor = recording.capture.snapshot_samples_since({})->end;
  for (auto _ : state) {
    state.PauseTiming();
    recording.feed_a_pass();
    state.ResumeTiming();
    auto piece = recording.capture.snapshot_samples_since(cursor);
    cursor = piece->end;
    benchmark::DoNotOptimize(piece->samples.data());
  }
}
BENCHMARK(BM_SnapshotCopy)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond)->Iterations(200);

// For comparison: a copy of the whole recording, as a pass once took.
void BM_SnapshotWhole(benchmark::State& state) {
  Recording recording(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snapshot = recording.capture.snapshot_samples();
    benchmark::DoNotOptimize(snapshot->samples.data());
  }
}
BENCHMARK(BM_SnapshotWhole)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(10);

// A whole pass as the watcher makes it: the copy of what is new, its
// conversion and the silence test.
void BM_WatcherPass(benchmark::State& state) {
  Recording recording(static_cast<std::size_t>(state.range(0)));
  SilenceDetector detector(0.005f, 1500);
  watch_up_to(detector, recording.fed);
  CaptureCursor cursor = recording.capture.snapshot_samples_since({})->end;
  for (auto _ : state) {
    state.PauseTiming();
    recording.feed_a_pass();
    state.ResumeTiming();
    auto piece = recording.capture.snapshot_samples_since(cursor);
    cursor = piece->end;
    benchmark::DoNotOptimize(detector.update(*piece));
    benchmark::DoNotOptimize(detector.check());
  }
}
BENCHMARK(BM_WatcherPass)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace velmora
