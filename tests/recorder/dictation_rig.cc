/*
 * Builds the DictationRig harness: a real Recorder and ClipboardInserter over a fake
 * single-microphone backend, an in-memory database and desktop fakes, with the pipeline's services
 * pointed at the rig's own members. record starts a recording and feeds a tone. stop and retry
 * start the pipeline, drive the manual runtime until it is idle, and return whatever the
 * completion callback delivered. The services hold raw pointers to rig members, so the rig must
 * outlive any pipeline run it drives.
 */
#include "recorder/dictation_rig.h"

#include <unistd.h>

#include <cmath>
#include <random>

namespace velmora::testing {

// The microphone name matches the name of the single fake device set up in the constructor.
Settings test_settings() {
  Settings settings = default_settings();
  settings.microphone = "Desk Mic";
  settings.account.google_sub = "sub-1";
  settings.account.id_token = "token-1";
  return settings;
}

DictationRig::DictationRig(std::shared_ptr<TranscriptionEngine> engine_override, std::uint64_t cap_seconds) {
  // One device at 48 kHz mono is made the default, and record's sample count assumes that rate.
  backend->set_devices({{"mic-a", "Desk Mic", {48000, 1}}});
  backend->set_default("mic-a");

  auto opened = open_db(":memory:");
  // This uses EXPECT rather than ASSERT because a constructor cannot return early, so a failure is
  // recorded and construction continues.
  EXPECT_TRUE(opened) << opened.error();
  db = std::move(opened).value();

  // Without an override, the scripted engine member is used, so tests can script its reply and
  // read its calls.
  std::shared_ptr<TranscriptionEngine> chosen = engine_override ? engine_override : engine;
  recorder = std::make_unique<Recorder>(
      chosen, db,
      std::make_unique<AudioCapture>(backend, AudioCapture::Options{.ready_timeout = std::chrono::seconds(5),
                                                                    .cap_seconds = cap_seconds}),
      [this](StreamingJob job) { jobs.push_back(std::move(job)); });

  // A "v" key event stands for the paste shortcut: whatever the fake clipboard holds at that
  // moment is appended to pasted.
  keys.on_event([this](const FakeKeyEvent& event) {
    if (event.key == "v") {
      if (auto text = clipboard.fetch()) pasted.push_back(*text);
    }
  });
  inserter = std::make_unique<ClipboardInserter>(clipboard, keys, wait_clock);

  data_dir = std::filesystem::temp_directory_path() / ("velmora-pipeline-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(data_dir);

  services.runtime = &runtime;
  services.foreground = &foreground;
  services.accessibility = &accessibility;
  services.clipboard = &clipboard;
  services.inserter = inserter.get();
  services.local_clock = &local_clock;
  // Usage events and autolearn starts are only recorded, so tests can assert on their contents and
  // order without anything being sent or started.
  services.track_event = [this](const std::string& event, const std::string& id,
                                std::map<std::string, Json> props) {
    usage.push_back({event, id, std::move(props)});
  };
  services.start_autolearn = [this](std::int64_t row, std::string text, std::optional<AppContext> ctx,
                                    std::optional<InputMark> pasted_at) {
    autolearn.push_back({row, std::move(text), std::move(ctx), pasted_at});
  };
  // A fixed wall clock of 1760000000123 ms since the epoch keeps every time-derived value the same
  // in every run.
  services.wall_clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'760'000'000'123));
  };
}

DictationRig::~DictationRig() {
  // Waits for pending insertions before the rig's members are torn down and the data folder is
  // removed.
  inserter->wait_until_idle();
  std::error_code ignored;
  std::filesystem::remove_all(data_dir, ignored);
}

void DictationRig::record(double seconds, const Settings& settings) {
  auto started = recorder->start_recording(app, settings, model_dir);
  ASSERT_TRUE(started) << started.error();
  // The sample count is seconds times 48000 for the backend's rate: for example, 1.5 s gives 72000
  // samples.
  const auto count = static_cast<std::size_t>(seconds * 48000);
  std::vector<float> tone(count);
  // A sine wave of amplitude 0.3 that advances 0.05 radians per sample.
  for (std::size_t i = 0; i < count; ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
  // The feed must report 1, or the test stops here.
  ASSERT_EQ(backend->feed(tone), 1);
}

Result<std::string> DictationRig::stop(const Settings& settings, std::optional<RecordingId> only) {
  // The callback fills this optional. It stays empty if the pipeline stalls.
  std::optional<Result<std::string>> outcome;
  stop_and_transcribe(
      *recorder, services, app, settings, data_dir, model_dir,
      [&](Result<std::string> result) { outcome = std::move(result); }, only);
  // The manual runtime runs nothing on its own, so the pipeline only advances inside this call.
  runtime.run_until_idle();
  EXPECT_TRUE(outcome.has_value()) << "the pipeline never finished";
  // Returns a failed Result instead of dereferencing an empty optional.
  if (!outcome) return Error{"never finished"};
  return std::move(*outcome);
}

Result<std::string> DictationRig::retry(const Settings& settings, RecordingId recording) {
  // Follows the same pattern as stop, but the pipeline is started from the kept audio of
  // `recording`.
  std::optional<Result<std::string>> outcome;
  retry_failed_dictation(*recorder, services, app, settings, data_dir, model_dir, recording,
                         [&](Result<std::string> result) { outcome = std::move(result); });
  runtime.run_until_idle();
  EXPECT_TRUE(outcome.has_value()) << "the pipeline never finished";
  if (!outcome) return Error{"never finished"};
  return std::move(*outcome);
}

void DictationRig::focus_app(const std::string& process_path, const std::string& name,
                             const std::string& title) {
  foreground.set(ForegroundWindow{.title = title, .process_path = process_path, .app_name = name});
}

}  // namespace velmora::testing
