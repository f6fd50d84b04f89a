// The composition root: builds every backend, the shared application state
// and the command table, then hands the first thread to the window shell.
#include "main/app_main.h"

#include <curl/curl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "analytics/analytics.h"
#include "audio/capture.h"
#include "audio/wav.h"
#include "auth/google_config.h"
#include "auth/id_token_renewal.h"
#include "auth/url_opener.h"
#include "base/log.h"
#include "base/time.h"
#include "db/learning_db.h"
#include "desktop/capslock_hook.h"
#include "desktop/clipboard_insertion.h"
#include "desktop/key_synthesizer.h"
#include "desktop/text_clipboard.h"
#include "desktop/wait_clock.h"
#include "recorder/autolearn.h"
#include "main/app_state.h"
#include "main/dispatcher.h"
#include "main/fixup.h"
#include "main/hotkeys.h"
#include "main/login_startup.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main/triggers.h"
#include "main/window_layout.h"
#include "desktop/accessibility.h"
#include "desktop/foreground.h"
#include "recorder/local_clock.h"
#include "recorder/recorder.h"
#include "settings/data_dir.h"
#include "settings/settings_file.h"
#include "settings/token_protector.h"
#include "shell/assets.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "streaming/streaming_task.h"
#include "transcribe/cloud_engine.h"

namespace velmora {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  log_error("fatal: {}", message);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(101);
}

std::shared_ptr<LearningDb> open_database(const std::filesystem::path& data_dir) {
  auto db = open_learning_db(data_dir);
  if (db) return *db;
  log_warn(
      "WARNING: failed to open learning DB at {}: {}. Falling back to in-memory DB; learning data will not persist "
      "this session.",
      debug_path(data_dir), db.error());
  auto memory = open_db(":memory:");
  if (!memory) fatal("in-memory sqlite must succeed");
  return *memory;
}

}  // namespace

[[noreturn]] int app_main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::vector<std::string> arguments(argv, argv + argc);
  const bool started_at_login = has_startup_flag(arguments);

  const UserDirs dirs = current_user_dirs();
  const std::filesystem::path data_dir = data_dir_for(dirs);
  std::shared_ptr<TokenProtector> protector = resolve_token_protector(
      make_secret_service_key_store(), make_file_key_store(token_key_file_for(dirs)), kKeyringTimeout);
  Settings settings = load_settings(data_dir, *protector);
  std::shared_ptr<LearningDb> db = open_database(data_dir);

  auto shell_made = make_gtk_shell(
#ifdef NDEBUG
      false,
#else
      true,
#endif
      find_asset);
  if (!shell_made) fatal(shell_made.error());
  std::shared_ptr<Shell> shell = std::move(*shell_made);

  static auto runtime = make_asio_runtime(4, 4);

  auto engine = cloud_engine_new([](std::span<const float> samples) {
    auto wav = encode_wav_16k(samples);
    return wav ? std::move(*wav) : std::vector<std::uint8_t>{};
  });
  if (!engine) fatal(engine.error());

  auto audio_backend = make_pulse_backend();
  if (!audio_backend) fatal(audio_backend.error());
  std::shared_ptr<Recorder> recorder = new_recorder(*engine, db, *audio_backend, streaming_launcher(*runtime));

  static AppState state(std::move(settings), data_dir, protector, db, recorder);

  // Desktop backends, alive for the whole run.
  static auto clipboard = make_x11_clipboard();
  if (!clipboard) fatal(clipboard.error());
  static auto keys = make_xtest_key_synthesizer_factory();
  static SteadyWaitClock wait_clock;
  static ClipboardInserter inserter(**clipboard, *keys, wait_clock);
  static auto foreground = make_x11_foreground_query();
  if (!foreground) fatal(foreground.error());
  static auto accessibility = make_accessibility_client(
      accessibility_helper_beside_program(), {.announce = [] { return state.settings.snapshot().form_aware_dictation; }});
  static SystemLocalClock local_clock;
  static Analytics analytics(build_analytics_config());
  static LoginStartup login_startup(default_autostart_dir(), running_executable);
  static auto url_opener = make_gio_url_opener();
  static CapsLockHook capslock(*runtime, *shell, make_x11_capslock_source);

  state.services = {.runtime = runtime.get(),
                    .shell = shell,
                    .analytics = &analytics,
                    .capslock = &capslock,
                    .login_startup = &login_startup,
                    .clipboard = &inserter,
                    .audio = audio_backend->get(),
                    .url_opener = url_opener.get()};

  AutoLearnServices autolearn{.runtime = runtime.get(),
                              .events = shell,
                              .db = db,
                              .foreground = foreground->get(),
                              .accessibility = accessibility.get()};
  PipelineServices pipeline{
      .runtime = runtime.get(),
      .foreground = foreground->get(),
      .accessibility = accessibility.get(),
      .clipboard = clipboard->get(),
      .inserter = &inserter,
      .local_clock = &local_clock,
      .track_event = [](const std::string& event, const std::string& id,
                        std::map<std::string, Json> properties) { analytics.track_event(event, id, std::move(properties)); },
      .start_autolearn = [autolearn](std::int64_t id, std::string pasted, std::optional<AppContext> app) {
        spawn_autolearn_watcher(autolearn, id, std::move(pasted), std::move(app));
      }};
  static IdTokenRenewer renewer(state.settings, google_oauth_build_config());
  static Triggers triggers(state, pipeline, [](const Settings& snapshot) { (void)renewer.token_for_dictation(snapshot); });
  static FixupCapture fixup(*runtime, *db,
                            {[] { return active_app_context(**foreground); },
                             [] { return inserter.capture_selection(); }, [] { return unix_now_seconds(); }});

  static auto shortcuts = make_x11_shortcuts();
  if (!shortcuts) fatal(shortcuts.error());
  state.registered_hotkeys = std::make_unique<HotkeyRegistry>(
      **shortcuts,
      HotkeyActions{[] { runtime->spawn([] { triggers.handle_toggle_hotkey(); }); },
                    [] { runtime->spawn([] { triggers.handle_ptt_pressed(); }); },
                    [] { runtime->spawn([] { triggers.handle_ptt_released(); }); },
                    [] { runtime->spawn([] { fixup.handle_fixup_hotkey(state); }); }},
      [] { return state.hotkey_capture_active.get(); });

  static Dispatcher dispatcher(*runtime);
  register_app_commands(dispatcher, state, triggers, fixup);
  shell->set_command_handler([](CommandCall call) { return dispatcher.invoke_command(std::move(call)); });
  shell->set_close_handler([shell_ptr = shell.get()](std::string_view label) { return hide_on_close(*shell_ptr, label); });

  static std::unique_ptr<Tray> tray;
  const SetupParts parts{.make_tray = make_sni_tray,
                         .tray_slot = &tray,
                         .start_prewarm_thread = [](std::function<void()> work) {
                           std::thread([work = std::move(work)] {
                             try {
                               work();
                             } catch (...) {
                               log_error("pre-warm failed");
                             }
                           }).detach();
                         },
                         .before_quit = [] { capslock.release(); }};

  const int code =
      shell->run(main_window_options(), [&] { return setup_app(state, triggers, started_at_login, parts); });
  // Detached threads may still run: leave without running static destructors.
  capslock.release();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace velmora
