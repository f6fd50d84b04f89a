/*
 * Drives the recorder's state machine through DictationRig: starting, refused starts, stopping,
 * watcher jobs, auto-stop and cap-stop requests, pre-warming and tear-down. Every call the
 * recorder makes on the app is logged as an Entry, so a test checks both the exact sequence of
 * state events, toasts and overlay scripts and the resulting RecorderState. Requests for a stop
 * are taken from the recorder once and handed back to stop. The stop accepts a request only if its
 * RecordingId matches the recording in progress.
 */
#include "recorder/recorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/resample.h"
#include "recorder/dictation_rig.h"

namespace velmora::testing {
namespace {

using ::testing::ElementsAre;
using Entry = RecordingApp::Entry;

// Builds the Entry expected when the recorder emits a state change; its payload is the state's
// name in JSON quotes, such as "Recording".
Entry state_event(const char* state) { return {"emit", "recording-state", fmt::format("\"{}\"", state)}; }
// Builds the Entry expected when the window with this label is scripted to set the mic element's
// class list.
Entry mic_script(const char* label, const char* classes) {
  return {"script", label, fmt::format("document.getElementById('mic').className = '{}';", classes)};
}

TEST(RecorderStateText, TextForms) {
  EXPECT_EQ(recorder_state_text(RecorderState::Ready), "Ready");
  EXPECT_EQ(recorder_state_text(RecorderState::Recording), "Recording");
  EXPECT_EQ(recorder_state_text(RecorderState::Transcribing), "Transcribing");
}

// Only the labels that begin with "overlay" are scripted, and they are scripted in the app's label
// order, as the third case shows with "overlay" placed before "main".
TEST(OverlayMicClass, ReachesEveryOverlayAndNothingElse) {
  const struct {
    std::vector<std::string> labels;
    std::vector<std::string> scripted;
  } cases[] = {
      {{"main", "fixup", "captions"}, {}},
      {{"main", "overlay-1", "overlay-2", "overlay-3"}, {"overlay-1", "overlay-2", "overlay-3"}},
      {{"overlay", "main"}, {"overlay"}},
  };
  for (const auto& c : cases) {
    RecordingApp app(c.labels);
    set_overlay_mic_class(app, RecorderState::Transcribing);
    std::vector<std::string> scripted;
    for (const auto& e : app.entries()) {
      EXPECT_EQ(e.body, "document.getElementById('mic').className = 'mic transcribing';");
      scripted.push_back(e.name);
    }
    EXPECT_EQ(scripted, c.scripted);
  }
}

// Each test gets a fresh rig, so recording ids start again at 1.
class RecorderTest : public ::testing::Test {
 protected:
  DictationRig rig;
  Settings settings = test_settings();
};

// The default rig has a single overlay window, overlay-1. The state event comes before its script,
// and the first recording takes id 1.
TEST_F(RecorderTest, StartGoesToRecordingWithItsEventThenTheOverlayClass) {
  ASSERT_TRUE(rig.recorder->start_recording(rig.app, settings, rig.model_dir));
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);
  EXPECT_THAT(rig.app->entries(),
              ElementsAre(state_event("Recording"), mic_script("overlay-1", "mic recording")));
  EXPECT_EQ(rig.recorder->recording_in_progress(), RecordingId{1});
  EXPECT_TRUE(rig.recorder->capture()->capture->is_recording());
}

// Each refused case gets its own rig because each one sets a different listing failure on the
// backend. With no failure, the listing works but does not include "Studio Mic". With a failure,
// the sound server's message is returned as it is.
TEST_F(RecorderTest, RefusedStartsStayReadyAndAMicrophoneThatCannotOpenSaysWhy) {
  const struct {
    const char* what;
    std::string microphone;
    std::optional<std::string> server_error;
    std::string error;
  } cases[] = {
      {"unknown microphone", "Studio Mic", std::nullopt, "Microphone 'Studio Mic' not found"},
      {"no sound server", "Desk Mic", "Cannot connect to the sound server: Connection refused",
       "Cannot connect to the sound server: Connection refused"},
  };
  for (const auto& c : cases) {
    DictationRig local;
    local.backend->fail_listing(c.server_error);
    Settings s = test_settings();
    s.microphone = c.microphone;
    auto refused = local.recorder->start_recording(local.app, s, local.model_dir);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), c.error) << c.what;
    EXPECT_EQ(local.recorder->recorder_state(), RecorderState::Ready) << c.what;
    // A toast with the reason, and no state event or overlay script.
    EXPECT_THAT(local.app->entries(), ElementsAre(Entry{"emit", "toast", Json(c.error).dump()})) << c.what;
  }

  // A second start while Recording.
  ASSERT_TRUE(rig.recorder->start_recording(rig.app, settings, rig.model_dir));
  // The log is cleared so that the refused second start can be shown to add nothing to it.
  rig.app->clear();
  auto again = rig.recorder->start_recording(rig.app, settings, rig.model_dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Already recording or transcribing");
  EXPECT_TRUE(rig.app->entries().empty());
  // A refused start does not take a new id, so the recording in progress keeps id 1.
  EXPECT_EQ(rig.recorder->recording_in_progress(), RecordingId{1});
}

// A watcher job is made only when auto-stop is on (vad_silence_ms above 0) or when captions run on
// an engine that gives partials. The engine is asked about partials only when captions are on,
// which is why the second case asks once but gets no watcher.
TEST_F(RecorderTest, WatcherConfiguration) {
  const struct {
    const char* what;
    std::uint32_t vad_silence_ms;
    bool captions;
    bool engine_partials;
    bool watcher;
    bool partials;
    int partials_asked;
  } cases[] = {
      {"no auto-stop, no captions", 0, false, true, false, false, 0},
      {"captions on an engine without partials", 0, true, false, false, false, 1},
      {"auto-stop from the toggle", 1500, false, false, true, false, 0},
      {"captions on an engine with partials", 0, true, true, true, true, 1},
  };
  for (const auto& c : cases) {
    DictationRig local;
    local.engine->partials = c.engine_partials;
    Settings s = test_settings();
    s.vad_silence_ms = c.vad_silence_ms;
    s.streaming_captions = c.captions;
    s.initial_prompt = "Names: Ada";
    s.language = "de";
    // The model directory passed here, not the rig's, is the one that reaches the job's config.
    ASSERT_TRUE(local.recorder->start_recording(local.app, s, "/models/x")) << c.what;
    EXPECT_EQ(local.engine->partials_asked(), c.partials_asked) << c.what;
    ASSERT_EQ(local.jobs.size(), c.watcher ? 1u : 0u) << c.what;
    if (!c.watcher) continue;
    const StreamingJob& job = local.jobs.front();
    EXPECT_EQ(job.config, (StreamingConfig{.model_dir = "/models/x",
                                           .prompt = "Names: Ada",
                                           .language = "de",
                                           .tick_ms = 700,
                                           .silence_ms = c.vad_silence_ms,
                                           .rms_threshold = 0.005f,
                                           .partials = c.partials,
                                           .recording = 1}))
        << c.what;
    // The job shares the recorder's capture and engine, and its stop flag starts cleared.
    EXPECT_EQ(job.capture, local.recorder->capture()) << c.what;
    EXPECT_EQ(job.engine, local.engine) << c.what;
    EXPECT_FALSE(job.stop->load()) << c.what;
  }
}

// Each recording gets a new stop flag object. Setting the first one on stop leaves the second
// watcher running, and the second recording takes id 2.
TEST_F(RecorderTest, StopSetsTheWatcherFlagAndItIsNeverReused) {
  settings.vad_silence_ms = 1500;
  rig.record(1.0, settings);
  ASSERT_TRUE(rig.stop(settings));
  rig.record(1.0, settings);
  ASSERT_EQ(rig.jobs.size(), 2u);
  EXPECT_TRUE(rig.jobs[0].stop->load());
  EXPECT_FALSE(rig.jobs[1].stop->load());
  EXPECT_NE(rig.jobs[0].stop, rig.jobs[1].stop);
  EXPECT_EQ(rig.jobs[1].config.recording, 2u);
}

// The request is consumed when taken: nothing before the watcher asks, the id once, and then
// nothing again.
TEST_F(RecorderTest, AutoStopRequestNamesItsRecordingAndIsTakenOnce) {
  settings.vad_silence_ms = 1500;
  rig.record(1.0, settings);
  EXPECT_EQ(rig.recorder->take_auto_stop_request(), std::nullopt);
  rig.jobs[0].request_auto_stop(rig.jobs[0].config.recording);
  EXPECT_EQ(rig.recorder->take_auto_stop_request(), RecordingId{1});
  EXPECT_EQ(rig.recorder->take_auto_stop_request(), std::nullopt);
}

// A request that names recording 1 while recording 2 is in progress is rejected without emitting
// anything, and recording continues.
TEST_F(RecorderTest, StaleAutoStopStopsNothing) {
  settings.vad_silence_ms = 1500;
  rig.record(1.0, settings);
  const RecordingId first = rig.jobs[0].config.recording;
  ASSERT_TRUE(rig.stop(settings));
  rig.record(1.0, settings);
  rig.app->clear();

  // The first recording's watcher was mid-pass when it was stopped and asks now.
  rig.jobs[0].request_auto_stop(first);
  const auto request = rig.recorder->take_auto_stop_request();
  auto result = rig.stop(settings, request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not currently recording");
  EXPECT_TRUE(rig.app->entries().empty());
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);

  // The request of the recording in progress does stop it.
  rig.jobs[1].request_auto_stop(rig.jobs[1].config.recording);
  EXPECT_TRUE(rig.stop(settings, rig.recorder->take_auto_stop_request()));
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Ready);
}

// Tear-down does not change the state by itself. The next stop goes through Transcribing, fails
// because the capture is no longer recording, returns to Ready and shows the error as a toast.
TEST_F(RecorderTest, TeardownDuringRecordingMakesTheStopFailBackToReady) {
  rig.record(1.0, settings);
  rig.recorder->teardown_capture();
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);
  rig.app->clear();
  auto result = rig.stop(settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Not currently recording");
  EXPECT_THAT(rig.app->events(), ElementsAre("recording-state \"Transcribing\"", "recording-state \"Ready\"",
                                             "toast \"Not currently recording\""));
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Ready);
}

// A stop with no audio fails in both modes. With pre-warm the stream stays open and running for
// the next dictation; without it the microphone is released.
TEST_F(RecorderTest, FailedStopReleasesTheMicrophoneOnlyWithoutPrewarm) {
  for (const bool prewarm : {true, false}) {
    DictationRig local;
    Settings s = test_settings();
    s.prewarm_microphone = prewarm;
    ASSERT_TRUE(local.recorder->start_recording(local.app, s, local.model_dir));
    // Stopped before any audio arrived.
    auto result = local.stop(s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No audio captured");
    EXPECT_EQ(local.recorder->capture()->capture->is_open(), prewarm) << prewarm;
    EXPECT_EQ(local.backend->streams_running(), prewarm ? 1 : 0) << prewarm;
    EXPECT_EQ(local.recorder->recorder_state(), RecorderState::Ready);
  }
}

// The sound server restarts while the microphone is pre-warmed: a start
// while it is away says so, and once it is back the next dictation records.
TEST_F(RecorderTest, APrewarmedMicrophoneComesBackAfterTheServerRestarts) {
  // After the error the backend stops the pre-warmed stream, and the listing keeps failing until
  // it is cleared.
  ASSERT_TRUE(rig.recorder->prewarm_capture("Desk Mic"));
  rig.backend->fail_listing("Cannot connect to the sound server: Connection refused");
  rig.backend->report_error("Connection terminated");
  ASSERT_TRUE(rig.backend->wait_for_stopped(1));

  auto refused = rig.recorder->start_recording(rig.app, settings, rig.model_dir);
  ASSERT_FALSE(refused);
  EXPECT_THAT(rig.app->events(),
              ElementsAre("toast \"Cannot connect to the sound server: Connection refused\""));
  rig.app->clear();

  rig.backend->fail_listing(std::nullopt);
  rig.record(1.0, settings);
  // A second stream was opened, so the stream that had stopped was not reused.
  EXPECT_EQ(rig.backend->streams_opened(), 2);
  auto text = rig.stop(settings);
  ASSERT_TRUE(text) << text.error();
  EXPECT_THAT(rig.pasted, ElementsAre("Hello world."));
}

// 600 and 120 seconds are whole minutes and read as minutes; 5 seconds is not and reads as
// seconds.
TEST(CapStopNotice, NamesTheLimitInWholeMinutesOrInSeconds) {
  EXPECT_EQ(cap_stop_notice(600),
            "The recording stopped at its 10-minute limit; what was said until then is being transcribed.");
  EXPECT_EQ(cap_stop_notice(120),
            "The recording stopped at its 2-minute limit; what was said until then is being transcribed.");
  EXPECT_EQ(cap_stop_notice(5),
            "The recording stopped at its 5-second limit; what was said until then is being transcribed.");
}

// A recording that reaches the cap asks for its own stop, and the stop road
// takes it like any other: the audio up to the cap is transcribed and pasted,
// the watcher ends, and the user is told why it stopped as it stops. A stop
// asked after it (the key held for it let go) finds nothing and says nothing.
TEST(RecorderCap, ARecordingAtTheCapIsStoppedThereAndSaysSo) {
  // The cap here is 1 s, which the notice and the sample count checked below confirm.
  DictationRig rig(nullptr, 1);
  Settings settings = test_settings();
  settings.vad_silence_ms = 1500;
  // 1.5 s of audio goes past the 1 s cap, so the recorder reports the cap but stays in Recording
  // until the stop request is taken.
  rig.record(1.5, settings);
  ASSERT_TRUE(rig.app->wait_for_event("recording://cap-reached"));
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Recording);
  const auto request = rig.recorder->take_cap_stop_request();
  EXPECT_EQ(request, RecordingId{1});
  EXPECT_EQ(rig.recorder->take_cap_stop_request(), std::nullopt);
  EXPECT_THAT(rig.app->events(), ::testing::Contains("recording://cap-reached 1"));

  rig.app->clear();
  auto text = rig.stop(settings, request);
  ASSERT_TRUE(text) << text.error();
  const std::string toast = fmt::format("toast \"{}\"", cap_stop_notice(1));
  const auto events = rig.app->events();
  // Expected order: Transcribing, then the cap notice as a toast, then Ready last, with the notice
  // appearing exactly once.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), "recording-state \"Transcribing\"");
  EXPECT_EQ(events[1], toast);
  EXPECT_EQ(events.back(), "recording-state \"Ready\"");
  EXPECT_EQ(std::count(events.begin(), events.end(), toast), 1);
  EXPECT_TRUE(rig.jobs.at(0).stop->load());
  ASSERT_EQ(rig.engine->calls().size(), 1u);
  // 1 s at 48 kHz, as a whole conversion gives it: the cap, and nothing after it.
  EXPECT_EQ(rig.engine->calls()[0].samples,
            resample_to_16k(CapturedAudio{std::vector<float>(48000), 48000, 1, false})->size());
  EXPECT_THAT(rig.pasted, ElementsAre("Hello world."));
  EXPECT_FALSE(rig.recorder->capture()->capture->is_recording());

  // The cap stop has already ended the recording, so a later stop fails, emits nothing and pastes
  // nothing more.
  rig.app->clear();
  auto late = rig.stop(settings);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Not currently recording");
  EXPECT_TRUE(rig.app->entries().empty());
  EXPECT_EQ(rig.pasted.size(), 1u);
  EXPECT_EQ(rig.recorder->recorder_state(), RecorderState::Ready);
}

// Tear-down closes a pre-warmed stream, and pre-warming an unknown microphone gives the same error
// as a refused start.
TEST_F(RecorderTest, PrewarmOpensTheStreamAndReportsTheOpenError) {
  ASSERT_TRUE(rig.recorder->prewarm_capture("Desk Mic"));
  EXPECT_TRUE(rig.recorder->capture()->capture->is_open());
  rig.recorder->teardown_capture();
  EXPECT_FALSE(rig.recorder->capture()->capture->is_open());
  auto missing = rig.recorder->prewarm_capture("Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Microphone 'Nope' not found");
}

}  // namespace
}  // namespace velmora::testing
