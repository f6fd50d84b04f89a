// stop_and_transcribe for a 10 s recording at 48 kHz stereo, with an engine
// that answers at once and 200 learned corrections for the application: the
// local work from the stop to the paste. Runtime tasks run inline.
#include <benchmark/benchmark.h>

#include <cmath>

#include "audio/fake_capture_backend.h"
#include "audio/resample.h"
#include "base/log.h"
#include "db/corrections.h"
#include "db/transcriptions.h"
#include "desktop/fake_focus.h"
#include "desktop/fake_input.h"
#include "recorder/pipeline.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

// transcribe ignores the audio and options and returns the stored reply at once. The timed path is
// then only the local work around the engine.
class InstantEngine final : public TranscriptionEngine {
 public:
  std::type_index type_id() const override { return typeid(InstantEngine); }
  Result<void> prepare(const std::filesystem::path&) override { return success(); }
  Result<std::string> transcribe(std::vector<float>, TranscribeOptions) override { return reply; }
  bool supports_partials() const override { return false; }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }
  std::string reply;
};

// Emitted events and scripts are dropped. Two window labels are reported.
class NoEvents final : public AppHandle {
 public:
  void emit(std::string_view, const Json&) override {}
  std::vector<std::string> window_labels() override { return {"main", "overlay-1"}; }
  void eval_script(std::string_view, const std::string&) override {}
};

// The clock always returns the same local time, so every iteration sees the same date.
class FixedClock final : public LocalClock {
 public:
  LocalDateTime now() const override { return {2026, 3, 4, 9, 5}; }
};

// Word i is words[i % 10], so the ten words repeat ten times: 100 words, 99 spaces, no
// punctuation.
std::string hundred_words() {
  std::string text;
  const char* words[] = {"please", "deploy",     "the",    "grafana", "dashboard",
                         "to",     "kubernetes", "before", "lunch",   "today"};
  for (int i = 0; i < 100; ++i) {
    if (i) text += ' ';
    text += words[i % 10];
  }
  return text;
}

struct Bench {
  Bench() {
    // The one device runs at 48000 Hz with 2 channels, which matches the interleaved stereo audio
    // fed later.
    backend->set_devices({{"mic-a", "Desk Mic", {48000, 2}}});
    backend->set_default("mic-a");
    db = *open_db(":memory:");
    const NewTranscription seed{.raw_text = "x", .cleaned_text = "x", .model = "m", .source = "local"};
    // A transcription row is inserted first because each correction is recorded against a
    // transcription id.
    const auto id = *insert_transcription(*db, seed);
    // The 200 corrections are recorded under "slack", the name in the foreground process path set
    // below. Forms such as "wrng7" never occur in the engine's reply.
    for (int i = 0; i < 200; ++i) {
      (void)record_correction(*db, id, "wrng" + std::to_string(i), "right" + std::to_string(i), std::nullopt,
                              "slack", 1, "manual");
    }
    engine->reply = hundred_words();
    recorder =
        std::make_unique<Recorder>(engine, db, std::make_unique<AudioCapture>(backend), StreamingLauncher{});
    foreground.set(
        ForegroundWindow{.title = "general", .process_path = "/usr/bin/slack", .app_name = "Slack"});
    // A synthesized "v" makes the fake clipboard fetch its content, as a paste would.
    keys.on_event([this](const FakeKeyEvent& e) {
      if (e.key == "v") clipboard.fetch();
    });
    inserter = std::make_unique<ClipboardInserter>(clipboard, keys, wait_clock);
    services = {.runtime = &runtime,
                .foreground = &foreground,
                .accessibility = &accessibility,
                .clipboard = &clipboard,
                .inserter = inserter.get(),
                .local_clock = &clock};
    // 48000 × 2 × 10 = 960000 interleaved floats, ten seconds of stereo, here a sine of amplitude
    // 0.2.
    audio.resize(std::size_t{48000} * 2 * 10);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(static_cast<float>(i) * 0.031f);
    settings = default_settings();
    settings.microphone = "Desk Mic";
    settings.save_transcriptions = false;  // the history write is not part of the stop-to-paste path
  }
  // Waits for any insertion still under way before the clipboard, keys and clock it was given are
  // destroyed.
  ~Bench() { inserter->wait_until_idle(); }

  // As the first member, it is built first and destroyed last, so logging stays silent for the
  // whole life of the Bench.
  ScopedLogCapture quiet{[](LogStream, std::string_view) {}};
  testing::ManualRuntime runtime;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  std::shared_ptr<InstantEngine> engine = std::make_shared<InstantEngine>();
  std::shared_ptr<LearningDb> db;
  std::unique_ptr<Recorder> recorder;
  std::shared_ptr<NoEvents> app = std::make_shared<NoEvents>();
  FakeForegroundWindowQuery foreground;
  FakeAccessibilityReader accessibility;
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock wait_clock;
  std::unique_ptr<ClipboardInserter> inserter;
  FixedClock clock;
  PipelineServices services;
  std::vector<float> audio;
  Settings settings;
};

void BM_StopToPaste(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) {
    state.PauseTiming();
    // Waiting for idle and starting the recording stay outside the timing, as does feeding the
    // audio. Only the stop and what it queues are measured.
    bench.inserter->wait_until_idle();
    (void)bench.recorder->start_recording(bench.app, bench.settings, "/models");
    bench.backend->feed(bench.audio);
    state.ResumeTiming();
    bool finished = false;
    stop_and_transcribe(*bench.recorder, bench.services, bench.app, bench.settings, "/tmp", "/models",
                        [&](Result<std::string> r) { finished = r.ok(); });
    // Queued tasks run here, inline, so the callback has run by the time finished is read.
    bench.runtime.run_until_idle();
    if (!finished) state.SkipWithError("dictation failed");
  }
}
BENCHMARK(BM_StopToPaste)->Unit(benchmark::kMillisecond);

// The stop of a long recording alone: what the capture hands on to the
// conversion, 300 s at 48 kHz stereo.
void BM_StopLongRecording(benchmark::State& state) {
  Bench bench;
  const std::size_t seconds = static_cast<std::size_t>(state.range(0));
  // One second of stereo is 96000 floats. With Arg(300) it is fed 300 times, 28.8 million floats
  // in all.
  const std::vector<float> second(bench.audio.begin(), bench.audio.begin() + 48000 * 2);
  for (auto _ : state) {
    state.PauseTiming();
    (void)bench.recorder->start_recording(bench.app, bench.settings, "/models");
    for (std::size_t s = 0; s < seconds; ++s) bench.backend->feed(second);
    state.ResumeTiming();
    // Only stop_capture is timed.
    auto audio = bench.recorder->stop_capture(true);
    benchmark::DoNotOptimize(audio);
    state.PauseTiming();
    bench.recorder->finish_transcribing(*bench.app, std::nullopt);
    { auto gone = std::move(audio); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StopLongRecording)->Arg(300)->Iterations(5)->Unit(benchmark::kMillisecond);

// Where the time goes: the conversion alone, and the learned corrections alone.
void BM_ResampleTenSecondsStereo(benchmark::State& state) {
  // The log capture is a local one because this benchmark builds no Bench.
  ScopedLogCapture quiet([](LogStream, std::string_view) {});
  const CapturedAudio audio{std::vector<float>(std::size_t{48000} * 2 * 10, 0.1f), 48000, 2, false};
  for (auto _ : state) benchmark::DoNotOptimize(resample_to_16k(audio));
}
BENCHMARK(BM_ResampleTenSecondsStereo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora
