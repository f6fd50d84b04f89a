/*
 * Drives the streaming watcher through a fixture that feeds a fake 48 kHz capture and moves a
 * manual clock in 700 ms steps. Each test starts the watcher with its own config, feeds sound or
 * silence with speak, and then checks the outcome. The checks cover the app's events, the engine's
 * recorded calls, the runtime's blocking-call and pending-timer counts, and the ids passed to the
 * auto-stop callback.
 */
#include "streaming/streaming_task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "recorder/dictation_rig.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A recording fed by the test in 700 ms steps, watched by the real watcher.
class WatcherTest : public ::testing::Test {
 protected:
  // Starts capture on the only device, so every sample fed later reaches the watcher; its 48000
  // matches the samples per second that speak produces.
  WatcherTest() {
    backend->set_devices({{"mic-a", "Desk Mic", {48000, 1}}});
    backend->set_default("mic-a");
    EXPECT_TRUE(capture->capture->start_capture("Desk Mic"));
  }
  ~WatcherTest() override {
    std::lock_guard lock(capture->mutex);
    // The stream is torn down while holding the mutex that LockedCapture pairs with the capture.
    capture->capture->teardown_input_stream();
  }

  void start(StreamingConfig config) {
    // Every test runs as recording 7, the id the auto-stop test expects to find in requested.
    config.recording = 7;
    streaming_task(runtime, StreamingJob{
                                .app = app,
                                .capture = capture,
                                .engine = engine,
                                .config = std::move(config),
                                .stop = stop,
                                .request_auto_stop = [this](RecordingId id) { requested.push_back(id); },
                            });
  }
  // `seconds` of sound (or silence) arrive, then the clock moves by as much.
  void speak(double seconds, float amplitude = 0.2f) {
    // Example: speak(0.7) makes 33600 samples and advances the clock 700 ms, exactly one watcher
    // tick.
    const auto n = static_cast<std::size_t>(seconds * 48000);
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i)
      samples[i] = amplitude * std::sin(static_cast<float>(fed + i) * 0.05f);
    fed += n;
    backend->feed(samples);
    runtime.advance(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }
  std::vector<std::string> auto_stops() const {
    std::vector<std::string> out;
    for (const auto& e : app->events()) {
      if (e.starts_with("recording://auto-stop")) out.push_back(e);
    }
    return out;
  }

  LogLines logs;
  ManualRuntime runtime;
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  std::shared_ptr<LockedCapture> capture =
      std::make_shared<LockedCapture>(std::make_unique<AudioCapture>(backend, AudioCapture::Options{5s}));
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<RecordingId> requested;
  std::size_t fed = 0;
};

TEST_F(WatcherTest, SpeechThenSilenceAsksForTheStopOnceAndEnds) {
  start({.silence_ms = 1500});
  // 2.1 s of sound spans three ticks, and sound alone raises no auto-stop.
  speak(2.1);
  EXPECT_TRUE(auto_stops().empty());
  speak(0.7, 0.0f);
  speak(0.7, 0.0f);
  EXPECT_TRUE(auto_stops().empty());  // 1.4 s of silence so far
  // The third silent tick brings silence to 2.1 s, past the 1500 ms threshold, so exactly one
  // event arrives.
  speak(0.7, 0.0f);
  ASSERT_EQ(auto_stops().size(), 1u);
  const std::string payload = auto_stops()[0].substr(std::string("recording://auto-stop ").size());
  const auto silence_ms = std::stoull(payload);
  EXPECT_GE(silence_ms, 1500u);
  // The reported silence must be a whole multiple of 30 ms, not just any value above the
  // threshold.
  EXPECT_EQ(silence_ms % 30, 0u);
  EXPECT_THAT(requested, ElementsAre(7u));
  // No timer left means the watcher ended after asking once, so the extra silence that follows
  // raises nothing more.
  EXPECT_EQ(runtime.pending_timers(), 0u);
  speak(2.0, 0.0f);
  EXPECT_EQ(auto_stops().size(), 1u);
}

TEST_F(WatcherTest, NobodySpeaksNeverStops) {
  start({.silence_ms = 1500});
  // Twenty ticks of a 0.001 amplitude tone raise no auto-stop, and the watcher keeps one timer
  // scheduled.
  for (int i = 0; i < 20; ++i) speak(0.7, 0.001f);
  EXPECT_TRUE(auto_stops().empty());
  EXPECT_EQ(runtime.pending_timers(), 1u);
}

TEST_F(WatcherTest, StopFlagEndsTheWatcherAtItsNextPass) {
  start({.silence_ms = 1500});
  speak(1.4);
  // Snapshot taken before the flag is set, to show that no conversion runs after it.
  const auto conversions = runtime.blocking_calls();
  stop->store(true);
  speak(3.0, 0.0f);
  EXPECT_TRUE(auto_stops().empty());
  EXPECT_EQ(runtime.blocking_calls(), conversions);
  EXPECT_EQ(runtime.pending_timers(), 0u);
}

TEST_F(WatcherTest, FirstPassComesAfterOneTickAndNoNewAudioConvertsNothing) {
  start({.silence_ms = 1500});
  // One second of audio waits before the first tick: at 699 ms nothing has run, and at 700 ms
  // exactly one conversion has.
  backend->feed(std::vector<float>(48000, 0.1f));
  runtime.advance(699ms);
  EXPECT_EQ(runtime.blocking_calls(), 0u);
  runtime.advance(1ms);
  EXPECT_EQ(runtime.blocking_calls(), 1u);
  runtime.advance(2100ms);  // three more passes, no new audio
  EXPECT_EQ(runtime.blocking_calls(), 1u);
}

TEST_F(WatcherTest, PartialTranscriptsAreTrimmedAndNotRepeated) {
  engine->partials = true;
  // The surrounding spaces show that the partial event carries trimmed text.
  engine->reply = std::string("  hello there ");
  start({.model_dir = "/m", .prompt = "p", .language = "fr", .silence_ms = 0, .partials = true});
  speak(0.7);
  speak(0.7);
  std::vector<std::string> partials;
  for (const auto& e : app->events()) {
    if (e.starts_with("transcription://partial")) partials.push_back(e);
  }
  // Both passes call the engine, but the second yields the same text, so only one partial event is
  // emitted.
  ASSERT_EQ(partials.size(), 1u);
  // elapsed_ms is 700 because the first pass runs at the first tick.
  EXPECT_EQ(partials[0], R"(transcription://partial {"elapsed_ms":700,"text":"hello there"})");
  const auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options.effort, 1u);
  EXPECT_EQ(calls[0].options.language, "fr");
  EXPECT_EQ(calls[0].options.prompt, "p");
  EXPECT_EQ(calls[0].model_dir, "/m");
}

TEST_F(WatcherTest, PartialFailuresAreLoggedAndTheWatcherGoesOn) {
  engine->partials = true;
  engine->prepare_error = "no model";
  start({.silence_ms = 0, .partials = true});
  speak(0.7);
  EXPECT_TRUE(logs.has(LogStream::Err, "[velmora] streaming inference error: no model"));
  // The pending timer shows that the watcher scheduled its next pass despite the error.
  EXPECT_EQ(runtime.pending_timers(), 1u);
}

TEST_F(WatcherTest, NoPartialsWithoutTheFlag) {
  start({.silence_ms = 1500});
  speak(2.1);
  // With partials off, no inference call is made even after three ticks of speech.
  EXPECT_TRUE(engine->calls().empty());
}

}  // namespace
}  // namespace velmora::testing
