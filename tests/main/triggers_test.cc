// The roads into a dictation over the real recorder and pipeline, with the
// desktop, the sound system and the engine replaced by fakes.
#include "main/triggers.h"

#include <gtest/gtest.h>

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

class FixedClock final : public LocalClock {
 public:
  LocalDateTime now() const override { return {2026, 3, 4, 9, 5}; }
};

struct TriggersRig {
  TriggersRig() {
    backend->set_devices({{"mic-a", "Desk Mic", {48000, 1}}});
    backend->set_default("mic-a");
    auto opened = open_db(":memory:");
    EXPECT_TRUE(opened) << opened.error();
    auto recorder = std::make_shared<Recorder>(std::make_shared<NoEngine>(), *opened,
                                               std::make_unique<AudioCapture>(backend), [](StreamingJob) {});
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
        {[this] { triggers->handle_vad_auto_stop(); }, [this] { triggers->handle_capslock_press(); },
         [this] { triggers->handle_capslock_release(); }});
  }
  ~TriggersRig() {
    inserter->wait_until_idle();
    state->recorder->teardown_capture();
  }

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
  testing::IdleServices services{runtime, shell, backend};
  std::unique_ptr<AppState> state;
  std::unique_ptr<Triggers> triggers;
};

// However the task workers pick their tasks, a release reported after its
// press is handled after it: no recording is left that nobody stops.
TEST(Triggers, AReleaseNeverOvertakesItsPress) {
  TriggersRig rig;
  rig.runtime.take_newest_first(true);
  rig.shell->emit("capslock://press", Json());
  rig.shell->emit("capslock://release", Json());
  rig.runtime.run_until_idle();
  EXPECT_EQ(rig.state->recorder->recorder_state(), RecorderState::Ready);
  EXPECT_FALSE(rig.capturing());
  EXPECT_TRUE(rig.logs.mentions("CapsLock stop_and_transcribe: No audio captured"));
}

}  // namespace
}  // namespace velmora
