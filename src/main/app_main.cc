// The composition root: builds every backend, the shared application state
// and the command table, hands the first thread to the window shell, and once
// the shell's loop ends stops every thread that could still call into the
// program before taking the rest down.
#include "main/app_main.h"

#include <pthread.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>

#include "analytics/analytics.h"
#include "audio/capture.h"
#include "audio/wav.h"
#include "auth/google_config.h"
#include "auth/id_token_renewal.h"
#include "auth/url_opener.h"
#include "base/exception_text.h"
#include "base/log.h"
#include "base/long_tasks.h"
#include "base/strand.h"
#include "base/time.h"
#include "base/toast.h"
#include "db/learning_db.h"
#include "desktop/accessibility.h"
#include "desktop/capslock_hook.h"
#include "desktop/clipboard_insertion.h"
#include "desktop/foreground.h"
#include "desktop/key_synthesizer.h"
#include "desktop/raw_input.h"
#include "desktop/text_clipboard.h"
#include "desktop/wait_clock.h"
#include "main/account.h"
#include "main/app_state.h"
#include "main/commands_register.h"
#include "main/dispatcher.h"
#include "main/fixup.h"
#include "main/hotkeys.h"
#include "main/login_startup.h"
#include "main/setup.h"
#include "main/startup.h"
#include "main/triggers.h"
#include "main/window_layout.h"
#include "net/http_client.h"
#include "recorder/autolearn.h"
#include "recorder/local_clock.h"
#include "recorder/pieces.h"
#include "recorder/quit.h"
#include "recorder/recorder.h"
#include "settings/data_dir.h"
#include "settings/settings_file.h"
#include "settings/token_protector.h"
#include "shell/assets.h"
#include "shell/notifications.h"
#include "shell/shell.h"
#include "shell/shortcuts.h"
#include "shell/single_instance.h"
#include "shell/tray.h"
#include "streaming/streaming_task.h"
#include "transcribe/cloud_engine.h"

namespace velmora {

namespace {

// velmora already runs, but could not be told to show itself.
constexpr int kHandOverFailedExitCode = 1;
// The command line held an argument velmora does not know.
constexpr int kUsageExitCode = 2;

#ifdef NDEBUG
constexpr bool kDebugTools = false;
#else
constexpr bool kDebugTools = true;
#endif

// A test build lets a whole-program test lower the recording cap, so that a
// dictation reaches it in seconds; a release build has no such knob.
AudioCapture::Options capture_options() {
  AudioCapture::Options options;
#ifdef VELMORA_TEST_AUTOMATION
  constexpr const char* kCapVariable = "VELMORA_TEST_RECORDING_CAP_SECONDS";
  if (const char* value = std::getenv(kCapVariable); value != nullptr && *value != '\0') {
    const std::string_view text(value);
    std::uint64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error == std::errc() && end == text.data() + text.size() && seconds >= 1 &&
        seconds <= kCaptureCapSeconds)
      options.cap_seconds = seconds;
    else
      log_warn("{}={} is not a number of seconds from 1 to {}; the cap stays", kCapVariable, text,
               kCaptureCapSeconds);
  }
#endif
  return options;
}

Result<std::shared_ptr<LearningDb>> open_database(const std::filesystem::path& data_dir) {
  auto db = open_learning_db(data_dir);
  if (db) return *db;
  log_warn(
      kLevelNamed,
      "failed to open learning DB at {}: {}. Falling back to in-memory DB; learning data will not persist "
      "this session.",
      debug_path(data_dir), db.error());
  auto memory = open_memory_stand_in(db.error());
  if (!memory) return fail("in-memory sqlite must succeed");
  return *memory;
}

// What start-up builds before the application object: each may fail, and a
// failure ends the program, before any window exists but for the database.
struct Backends {
  std::shared_ptr<LearningDb> db;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<GlobalShortcuts> shortcuts;
  std::shared_ptr<CloudEngine> engine;
  std::shared_ptr<CaptureBackend> audio;
  std::unique_ptr<TextClipboard> clipboard;
  std::unique_ptr<ForegroundWindowQuery> foreground;
  std::unique_ptr<RawInput> raw_input;  // null where the desktop has none
};

// All but the database, which is opened once the main window exists.
Result<Backends> make_backends() {
  Backends made;
  VELMORA_ASSIGN_OR_RETURN(auto shell, make_gtk_shell(kDebugTools, find_asset));
  made.shell = std::move(shell);
  VELMORA_ASSIGN_OR_RETURN(auto shortcuts, make_x11_shortcuts());
  made.shortcuts = std::move(shortcuts);
  VELMORA_ASSIGN_OR_RETURN(made.engine, cloud_engine_new([](std::span<const float> samples) {
                             auto wav = encode_wav_16k(samples);
                             return wav ? std::move(*wav) : std::vector<std::uint8_t>{};
                           }));
  VELMORA_ASSIGN_OR_RETURN(made.audio, make_pulse_backend());
  VELMORA_ASSIGN_OR_RETURN(made.clipboard, make_x11_clipboard());
  VELMORA_ASSIGN_OR_RETURN(made.foreground, make_x11_foreground_query());
  if (auto raw_input = make_x11_raw_input()) {
    made.raw_input = std::move(*raw_input);
  } else {
    log_warn(
        "No raw input from the desktop ({}): a shortcut does nothing while another program holds the "
        "keyboard, and auto-learn cannot tell the user's edits from a program's own",
        raw_input.error());
  }
  return made;
}

// The whole running program, built, run and destroyed on the first thread.
// Members are declared in the order they depend on each other: each refers
// only to those above it. The destruction is not simply the reverse:
// shutdown() (at the end of run(), else from the destructor) first stops, in
// an order of its own, everything that could still call into the members from
// another thread; above all the runtime, declared near the top but reset
// there, so that none of its tasks is left to reach the members below it.
// Only then are the members destroyed in reverse, each ending the threads it
// owns as it goes (the inserter velmora-paste, the accessibility reader
// velmora-a11y, the clipboard velmora-clip, the raw input velmora-input); the
// quit's deadline, first, goes last.
class Application {
 public:
  Application(bool started_at_login, std::unique_ptr<SingleInstance> instance, std::filesystem::path data_dir,
              std::shared_ptr<TokenProtector> protector, LoadedSettings settings, Backends backends)
      : m_started_at_login(started_at_login),
        m_data_dir(std::move(data_dir)),
        m_db(std::move(backends.db)),
        m_shell(std::move(backends.shell)),
        m_shortcuts(std::move(backends.shortcuts)),
        m_raw_input(std::move(backends.raw_input)),
        // Task workers: a dictation's task holds one through what it does
        // inline (the focused field's read, the database, the paste's keys),
        // a fix-up's search and an auto-learn step may hold one each beside
        // it, and the fourth keeps the trigger strand and the timers (the
        // CapsLock hold, the silence watcher) going meanwhile. Blocking pool:
        // a long dictation's pieces in flight, and one more for a selection
        // capture or an auto-learn read beside them.
        m_runtime(make_asio_runtime(4, kPiecesInFlight + 1)),
        m_engine(std::move(backends.engine)),
        m_audio(std::move(backends.audio)),
        m_recorder(new_recorder(m_engine, m_db, m_audio, streaming_launcher(*m_runtime), capture_options())),
        m_clipboard(std::move(backends.clipboard)),
        m_keys(make_xtest_key_synthesizer_factory()),
        m_foreground(std::move(backends.foreground)),
        m_analytics(build_analytics_config()),
        m_login_startup(default_autostart_dir(), running_executable),
        m_url_opener(make_gio_url_opener()),
        m_capslock(*m_runtime, *m_shell, make_x11_capslock_source),
        m_state(std::move(settings), m_data_dir, std::move(protector), m_db, m_recorder,
                AppServices{.shell = m_shell,
                            .analytics = m_analytics,
                            .capslock = m_capslock,
                            .login_startup = m_login_startup,
                            .audio = *m_audio,
                            .url_opener = *m_url_opener,
                            .long_tasks = m_long_tasks,
                            .clipboard = m_clipboard.get()}),
        // Browsers expose their pages to the reader only while it says an
        // assistive technology is at work: only with form-aware dictation on.
        m_accessibility(make_accessibility_client(
            accessibility_helper_beside_program(),
            {.announce = [this] { return m_state.settings.snapshot().form_aware_dictation; }})),
        m_inserter(
            *m_clipboard, *m_keys, m_wait_clock, m_foreground.get(), {}, m_accessibility.get(),
            [this](const std::string& app, const std::string& text) { tell_unfetched_paste(app, text); }),
        m_renewer(m_state.settings, google_oauth_build_config(),
                  {.signed_out = [this] { announce_expired_signin(*m_shell); }}),
        m_trigger_strand(*m_runtime),
        m_triggers(m_state, pipeline_services(), m_trigger_strand),
        m_fixup(*m_runtime, m_trigger_strand, *m_db,
                {[this] { return active_app_context(*m_foreground); },
                 [this] { return m_inserter.capture_selection(); }, [] { return unix_now_seconds(); }}),
        m_dispatcher(*m_runtime),
        m_instance(std::move(instance)) {
    m_state.registered_hotkeys = std::make_unique<HotkeyRegistry>(
        *m_shortcuts,
        HotkeyActions{
            [this] { m_trigger_strand.post(m_token.bind([this] { m_triggers.handle_toggle_hotkey(); })); },
            [this] { m_trigger_strand.post(m_token.bind([this] { m_triggers.handle_ptt_pressed(); })); },
            [this] { m_trigger_strand.post(m_token.bind([this] { m_triggers.handle_ptt_released(); })); },
            [this] { m_fixup.handle_fixup_hotkey(m_state); }},
        [this] { return m_state.hotkey_capture_active.get(); });
    // The clipboard is saved while the user speaks, so the paste waits for no
    // slow owner; the saved copy goes once the dictation is over.
    m_shell->listen("recording-state", [this](const Json& payload) {
      m_clipboard->keep_content(!(payload.is_string() && payload.get<std::string>() == "Ready"));
    });
    if (m_raw_input) {
      m_shortcuts->use_raw_keys();
      m_raw_input->on_key([this](const RawKey& key) {
        m_shell->post(m_token.bind([this, key] {
          m_shortcuts->on_raw_key({key.keycode, key.pressed, key.modifiers});
        }));
      });
    }
    register_app_commands(m_dispatcher, m_state, m_triggers, m_fixup);
    m_shell->set_command_handler(
        [this](CommandCall call) { return m_dispatcher.invoke_command(std::move(call)); });
    m_shell->set_close_handler([this](std::string_view label) { return hide_on_close(*m_shell, label); });
  }

  ~Application() {
    shutdown(kFatalExitCode);
    m_token.invalidate_and_wait();
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the shell's loop until Quit or a termination signal; the exit code.
  int run() {
    const SetupParts parts{
        .make_tray = make_sni_tray,
        .tray_slot = m_tray,
        .start_prewarm_thread =
            [this](std::function<void()> work) {
              return m_long_tasks.spawn("velmora-prewarm",
                                        detached([work = std::move(work)](std::stop_token) { work(); }));
            },
        .before_quit = [this] { m_capslock.release(); },
        .notifier = m_notifier.get(),
        .run_toast_action = [this](const ToastAction& action) { run_toast_action(action); }};
    const int code = m_shell->run([&]() -> Result<void> {
      auto started_again = started_again_handler(*m_shell);
      VELMORA_TRY(setup_app(m_state, m_triggers, m_started_at_login, parts));
      // Only now: a start at login hides the window, and must not undo a
      // show that another start asked for in the meantime.
      if (m_instance) m_instance->on_activate(std::move(started_again));
      return success();
    });
    shutdown(code);
    return code;
  }

 private:
  // On the paste's restore thread; the toast becomes a desktop notification
  // while the main window is hidden. Its button puts the text on the clipboard.
  void tell_unfetched_paste(const std::string& app, const std::string& pasted) {
    const std::string where = app.empty() ? "the program in front" : app;
    const std::uint64_t paste = m_state.unfetched_pastes.keep(pasted);
    const std::string text = fmt::format(
        "The dictation may not have reached {}: it did not take the pasted text. Copy text puts it on the "
        "clipboard.",
        where);
    m_shell->emit(
        "toast",
        toast_payload({text, ToastAction{"Copy text", "copy_unpasted_text", Json{{"paste", paste}}}}));
  }

  // A toast's button pressed on its desktop notification: the command the
  // page's button calls, which tells the user itself how it went.
  void run_toast_action(const ToastAction& action) {
    const bool known = m_dispatcher.invoke_command(
        {action.command, CommandPayload(action.args), [label = action.label](const CommandAnswer& answer) {
           if (!answer) log_warn("{} failed: {}", label, answer.error());
         }});
    if (!known) log_error("A notification's button names no command: {}", action.command);
  }

  PipelineServices pipeline_services() {
    const AutoLearnServices autolearn{.runtime = m_runtime.get(),
                                      .events = m_shell,
                                      .db = m_db,
                                      .foreground = m_foreground.get(),
                                      .accessibility = m_accessibility.get(),
                                      .input = m_raw_input.get()};
    return PipelineServices{
        .runtime = m_runtime.get(),
        .foreground = m_foreground.get(),
        .accessibility = m_accessibility.get(),
        .clipboard = m_clipboard.get(),
        .inserter = &m_inserter,
        .input = m_raw_input.get(),
        .local_clock = &m_local_clock,
        .track_event =
            [this](const std::string& event, const std::string& id, std::map<std::string, Json> properties) {
              m_analytics.track_event(event, id, std::move(properties));
            },
        .start_autolearn =
            [autolearn](std::int64_t id, std::string pasted, std::optional<AppContext> app,
                        std::optional<InputMark> pasted_at) {
              spawn_autolearn_watcher(autolearn, id, std::move(pasted), std::move(app), pasted_at);
            },
        .credential = [this](const Settings& snapshot) { return m_renewer.token_for_dictation(snapshot); },
        .history_notice = &m_history_notice};
  }

  // First what reaches out to the desktop and could outlive the program's
  // intent (the CapsLock key, the shortcut grabs, the tray), then every
  // thread: the keyring call ends (so nothing waits for it), the dictation in
  // progress is finished or cancelled (quit.h), long tasks are asked to stop
  // and joined, the runtime's workers end (what is still queued is dropped),
  // the microphone closes, the paste's restore is done (its target given the
  // quit's time to take the text) and the clipboard, if still ours, is handed
  // to the clipboard manager so that it outlives the process. The threads left
  // are service threads that serve their own owners only. The quit's
  // deadline ends the process if any of it, or of the members' destruction
  // after it, waits past the quit rule.
  void shutdown(int exit_code) {
    if (m_shut_down) return;
    m_shut_down = true;
    const auto quit_at = std::chrono::steady_clock::now();
    QuitDeadline& deadline = m_quit_deadline.emplace(quit_at + QuitLimits{}.exit_limit, exit_code);
    deadline.step("giving the CapsLock key back");
    m_capslock.release();
    deadline.step("letting go of the shortcuts");
    if (m_raw_input) m_raw_input->on_key(nullptr);
    m_state.registered_hotkeys.reset();
    deadline.step("removing the tray icon");
    m_tray.reset();
    m_instance.reset();
    deadline.step("ending the keyring's calls");
    m_state.settings.stop_key_lookups();
    // Set before the dictation ends: its paste may be waiting for an open
    // menu's keyboard grab or for its fetch, and must not wait past the quit.
    const QuitLimits limits;
    m_inserter.wait_for_fetches_until(quit_at + limits.paste_fetch_limit);
    deadline.step("ending the dictation");
    end_dictation_for_quit(*m_recorder, *m_shell, quit_at, [this] { m_engine->cancel_requests(); });
    deadline.step("stopping the long tasks");
    m_long_tasks.stop_all();
    deadline.step("stopping the task threads");
    m_runtime.reset();
    deadline.step("closing the microphone");
    m_recorder->teardown_capture();
    deadline.step("waiting for the paste to be taken, and putting the clipboard back");
    m_inserter.wait_until_idle();
    deadline.step("handing the clipboard to the clipboard manager");
    const auto handover = clipboard_handover_time(quit_at, std::chrono::steady_clock::now(), limits);
    if (auto handed = m_clipboard->hand_to_clipboard_manager(handover); !handed)
      log_warn("the clipboard ends with velmora: {}", handed.error());
    deadline.step("closing the windows, the helpers and the database");
  }

  // First: it lasts until every other member is gone.
  std::optional<QuitDeadline> m_quit_deadline;
  const bool m_started_at_login;
  const std::filesystem::path m_data_dir;
  LongTasks m_long_tasks;  // stopped in shutdown()
  std::shared_ptr<LearningDb> m_db;
  std::shared_ptr<Shell> m_shell;
  std::shared_ptr<GlobalShortcuts> m_shortcuts;
  std::unique_ptr<RawInput> m_raw_input;  // may be null
  std::unique_ptr<Runtime> m_runtime;     // reset in shutdown(): no task of it outlives a member
  std::shared_ptr<CloudEngine> m_engine;
  std::shared_ptr<CaptureBackend> m_audio;
  std::shared_ptr<Recorder> m_recorder;
  std::unique_ptr<TextClipboard> m_clipboard;
  std::unique_ptr<KeySynthesizerFactory> m_keys;
  SteadyWaitClock m_wait_clock;
  std::unique_ptr<ForegroundWindowQuery> m_foreground;
  SystemLocalClock m_local_clock;
  Analytics m_analytics;
  LoginStartup m_login_startup;
  std::unique_ptr<UrlOpener> m_url_opener;
  CapsLockHook m_capslock;
  AppState m_state;
  std::unique_ptr<AccessibilityReader> m_accessibility;
  ClipboardInserter m_inserter;
  IdTokenRenewer m_renewer;
  HistoryNotice m_history_notice;
  Strand m_trigger_strand;
  Triggers m_triggers;
  FixupCapture m_fixup;
  Dispatcher m_dispatcher;
  std::unique_ptr<SingleInstance> m_instance;  // null without a session bus
  // The icon and entry that the install puts in the hicolor theme and the applications folder.
  std::unique_ptr<DesktopNotifier> m_notifier = make_gdbus_notifier(
      {.app_name = "velmora", .icon_name = "com.velmora.app", .desktop_entry = "com.velmora.app"});
  std::unique_ptr<Tray> m_tray;
  bool m_shut_down = false;
  OwnerToken m_token;  // ended first: a task of the program's that comes too late does nothing
};

}  // namespace

int app_main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // Answered before anything of the desktop or the network is touched.
  const StartRequest request = start_request(arguments);
  switch (request.kind) {
    case StartRequest::Kind::Help:
      std::fputs(usage_text().c_str(), stdout);
      return 0;
    case StartRequest::Kind::Version:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case StartRequest::Kind::UnknownOption:
      std::fputs((unknown_option_text(request.unknown_option) + usage_text()).c_str(), stderr);
      return kUsageExitCode;
    case StartRequest::Kind::Run:
      break;
  }

  std::signal(SIGPIPE, SIG_IGN);
  const HttpProcessState http;
  const bool started_at_login = has_startup_flag(arguments);

  // Before anything of the desktop is set up: a second start only hands over.
  auto claim = claim_single_instance(kInstanceBusName, started_at_login);
  if (!claim) {
    log_error("{}", claim.error());
    return kHandOverFailedExitCode;
  }
  switch (claim->outcome) {
    case InstanceClaim::Outcome::HandedOver:
      if (started_at_login)
        log_info("velmora already runs");
      else
        log_info("velmora already runs: showing its window");
      return 0;
    case InstanceClaim::Outcome::Unguarded:
      log_warn("Cannot make sure velmora runs once: {}", claim->problem);
      break;
    case InstanceClaim::Outcome::Primary:
      break;
  }

  const UserDirs dirs = current_user_dirs();
  std::filesystem::path data_dir = data_dir_for(dirs);
  make_data_files_private(private_paths_for(dirs));
  // Nothing asks the keyring until a token is sealed or opened.
  std::shared_ptr<TokenProtector> protector = make_keyring_token_protector(
      make_secret_service_key_store(), make_file_key_store(token_key_file_for(dirs)));
  LoadedSettings settings = load_stored_settings(data_dir, *protector);

  // The database opens (or is created, with its migrations) beside the window
  // system's start and the main window, not before them: neither waits for
  // the other, and the main loop, which the page's web process needs, runs
  // sooner. Joined below; an early return joins it too.
  auto opening = std::async(std::launch::async, [&data_dir]() -> Result<std::shared_ptr<LearningDb>> {
    pthread_setname_np(pthread_self(), "velmora-db-open");
    try {
      return open_database(data_dir);
    } catch (...) {
      return fail("{}", exception_text(std::current_exception()));
    }
  });
  auto backends = make_backends();
  if (!backends) {
    log_fatal("{}", backends.error());
    return kFatalExitCode;
  }
  // The main window before the rest: its page's web process starts
  // meanwhile, and the page loads as soon as the loop runs.
  if (auto created = backends->shell->create_window(startup_main_window(settings.record, started_at_login));
      !created) {
    log_fatal("failed to create the main window: {}", created.error());
    return kFatalExitCode;
  }
  auto db = opening.get();
  if (!db) {
    log_fatal("{}", db.error());
    return kFatalExitCode;
  }
  backends->db = std::move(*db);
  int code = 0;
  {
    Application application(started_at_login, std::move(claim->instance), std::move(data_dir),
                            std::move(protector), std::move(settings), std::move(*backends));
    code = application.run();
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace velmora
