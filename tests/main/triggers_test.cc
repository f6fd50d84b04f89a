// The roads into a dictation over the real recorder and pipeline, with the
// desktop, the sound system and the engine replaced by fakes.
#include "main/triggers.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "audio/fake_capture_backend.h"
#include "db/learning_db.h"
#include "desktop/fake_focus.h"
#include "desktop/fake_input.h"
#include "main/app_state.h"
#include "main/idle_services.h"
#include "main/listeners.h"
#include "recorder/local_clock.h"
#include "recorder/recorder.h"
#include "support/fake_shell.h"
#include "support/log_lines.h"
#include "support/manual_runtime.h"

namespace velmora {
namespace {

// Prepares without doing any work, and transcribe returns the text "words" for any audio.
class NoEngine final : public TranscriptionEngine {
 public:
  std::type_index type_id() const override { return typeid(NoEngine); }
  Result<void> prepare(const std::filesystem::path&) override { return success(); }
  Result<std::string> transcribe(std::vector<float>, TranscribeOptions) override {
    return std::string("words");
  }
  bool supports_partials() const override { return false; }
  bool second_capability() const override { return false; }
  std::any as_any() override { return this; }
};

// Returns one fixed local time, so no run depends on the wall clock.
class FixedClock final : public LocalClock {
 public:
  LocalDateTime now() const override { return {2026, 3, 4, 9, 5}; }
};

// Builds a real Recorder and AppState over an in-memory database and a fake capture backend with
// one default device. cap_seconds limits how long a capture may run. The constructor then hands
// Triggers' bound handlers to register_listeners, so shell events reach them through the strand.
struct TriggersRig {
  explicit TriggersRig(std::uint64_t cap_seconds = kCaptureCapSeconds) {
    backend->set_devices({{"mic-a", "Desk Mic", {48000, 1}}});
    backend->set_default("mic-a");
    auto opened = open_db(":memory:");
    EXPECT_TRUE(opened) << opened.error();
    auto recorder = std::make_shared<Recorder>(
        std::make_shared<NoEngine>(), *opened,
        std::make_unique<AudioCapture>(backend, AudioCapture::Options{.cap_seconds = cap_seconds}),
        [](StreamingJob) {});
    state = std::make_unique<AppState>(default_settings(), "/tmp/velmora-triggers-test", nullptr, *opened,
                                       recorder, services.services());
    inserter = std::make_unique<ClipboardInserter>(clipboard, keys, wait_clock);
    triggers = std::make_unique<Triggers>(*state,
                                          PipelineServices{.runtime = &runtime,
                                                           .foreground = &foreground,
                                                           .accessibility = &accessibility,
                                                           .clipboard = &clipboard,
                                                           .inserter = inserter.get(),
                                                           .local_clock = &local_clock},
                                          strand);
    register_listeners(
        *shell, strand,
        {triggers->bound(&Triggers::handle_vad_auto_stop), triggers->bound(&Triggers::handle_capslock_press),
         triggers->bound(&Triggers::handle_capslock_release), triggers->bound(&Triggers::handle_cap_stop)});
  }
  // Waits for the inserter's pending work and tears down the capture before the members they use
  // are destroyed.
  ~TriggersRig() {
    inserter->wait_until_idle();
    state->recorder->teardown_capture();
  }

  // Reads is_recording while holding the capture's mutex.
  bool capturing() {
    const auto& capture = state->recorder->capture();
    std::lock_guard lock(capture->mutex);
    return capture->capture->is_recording();
  }

  test::LogLines logs;
  testing::ManualRuntime runtime;
  Strand strand{runtime};
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  std::shared_ptr<testing::FakeShell> shell = std::make_shared<testing::FakeShell>();
  FakeForegroundWindowQuery foreground;
  FakeAccessibilityReader accessibility;
  FakeClipboard clipboard;
  FakeKeySynthesizerFactory keys;
  FakeWaitClock wait_clock;
  FixedClock local_clock;
  std::unique_ptr<ClipboardInserter> inserter;
  // Declared after runtime, shell and backend, which it takes, and before state, which is built
  // from its services().
  testing::IdleServices services{runtime, shell, backend};
  std::unique_ptr<AppState> state;
  std::unique_ptr<Triggers> triggers;
};

// However the task workers pick their tasks, a release reported after its
// press is handled after it: no recording is left that nobody stops.
TEST(Triggers, AReleaseNeverOvertakesItsPress) {
  TriggersRig rig;
  // Taking the newest task first would run the release before the press unless the strand keeps
  // their order. Ending Ready with no capture and a "No audio captured" line shows that the press
  // ran first and the release stopped it.
  rig.runtime.take_newest_first(true);
  rig.shell->emit("capslock://press", Json());
  rig.shell->emit("capslock://release", Json());
  rig.runtime.run_until_idle();
  EXPECT_EQ(rig.state->recorder->recorder_state(), RecorderState::Ready);
  EXPECT_FALSE(rig.capturing());
  EXPECT_TRUE(rig.logs.mentions("CapsLock stop_and_transcribe: No audio captured"));
}

// However a recording is held, it ends at the cap through the strand, as a
// stop of the user's would, and the user is told; the end the user gives it
// later (a key let go) then does nothing.
TEST(Triggers, ARecordingHeldPastTheCapEndsThereAndItsLaterEndDoesNothing) {
  const struct {
    const char* road;
    std::function<void(TriggersRig&)> start;
    std::function<void(TriggersRig&)> end;  // none: the next toggle is a new dictation's start
  } roads[] = {
      {"CapsLock held", [](auto& rig) { rig.shell->emit("capslock://press", Json()); },
       [](auto& rig) { rig.shell->emit("capslock://release", Json()); }},
      {"push-to-talk", [](auto& rig) { rig.strand.post(rig.triggers->bound(&Triggers::handle_ptt_pressed)); },
       [](auto& rig) { rig.strand.post(rig.triggers->bound(&Triggers::handle_ptt_released)); }},
      {"toggle", [](auto& rig) { rig.strand.post(rig.triggers->bound(&Triggers::handle_toggle_hotkey)); },
       nullptr},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.road);
    // With a one-second cap, the 1.5 s of audio fed below is sure to pass it.
    TriggersRig rig(1);
    std::promise<void> reached;
    // The cap can be reached on whichever thread feeds the capture, so the promise lets the test
    // wait up to five seconds for the cap-reached event.
    rig.shell->listen("recording://cap-reached", [&reached](const Json&) { reached.set_value(); });
    road.start(rig);
    // Drains the start so the recorder is Recording before any audio is fed.
    rig.runtime.run_until_idle();
    ASSERT_EQ(rig.state->recorder->recorder_state(), RecorderState::Recording);

    rig.backend->feed(std::vector<float>(72000, 0.1f));  // 1.5 s at 48 kHz
    ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Runs the cap stop that the cap-reached listener spawned on the strand.
    rig.runtime.run_until_idle();
    EXPECT_EQ(rig.state->recorder->recorder_state(), RecorderState::Ready);
    EXPECT_FALSE(rig.capturing());
    EXPECT_TRUE(rig.logs.mentions("Recording cap stop: "));
    EXPECT_FALSE(rig.logs.mentions("Recording cap stop error"));
    std::vector<std::string> toasts;
    for (const auto& emitted : rig.shell->emitted())
      if (emitted.event == "toast") toasts.push_back(emitted.payload.get<std::string>());
    // Exactly one toast is expected, the cap_stop_notice text for one second.
    EXPECT_EQ(toasts, std::vector<std::string>{cap_stop_notice(1)});

    // The toggle road has no end step, because another toggle would start a new dictation.
    if (!road.end) continue;
    rig.shell->clear_records();
    rig.logs.clear();
    road.end(rig);
    rig.runtime.run_until_idle();
    EXPECT_EQ(rig.state->recorder->recorder_state(), RecorderState::Ready);
    for (const auto& emitted : rig.shell->emitted())
      EXPECT_TRUE(emitted.event.starts_with("capslock://")) << emitted.event;
    // "ranscri" matches both "Transcri" and "transcri", so the check shows no line about a
    // transcription or a stop attempt.
    EXPECT_FALSE(rig.logs.mentions("ranscri"));  // no stop was tried
  }
}

}  // namespace
}  // namespace velmora
