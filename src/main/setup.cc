/*
 * Runs start-up once the shell exists. setup_app mirrors toasts and sets up the main window. When
 * the window stays on screen, setup_desktop waits for the first paint or 3 seconds. Otherwise
 * setup_desktop runs at once. setup_desktop creates the tray, overlays and hidden windows, login
 * start-up, shortcuts, pre-warm, listeners and the CapsLock hook, logging most failures. Only a
 * failure to start the pre-warm thread is returned. Tray, Ctrl+Q and "started again" handlers
 * share quit_app and show_main_window.
 */
#include "main/setup.h"

#include <chrono>
#include <memory>
#include <system_error>
#include <utility>

#include "analytics/analytics.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/threads.h"
#include "desktop/capslock_hook.h"
#include "main/app_state.h"
#include "main/listeners.h"
#include "main/login_startup.h"
#include "main/startup.h"
#include "main/triggers.h"
#include "main/window_layout.h"
#include "recorder/recorder.h"
#include "shell/app_icon.h"
#include "shell/notifications.h"
#include "shell/shell.h"
#include "transcribe/cloud_engine.h"

namespace velmora {

namespace {

// Past this the set-up goes on without waiting for the main page's paint: a
// page that never reports it must not leave velmora without its tray or keys.
constexpr std::chrono::milliseconds kSetupWaitsForPaintAtMost{3000};

// True when the main window is left on screen.
bool setup_main_window(AppState& state, bool started_at_login) {
  Shell& shell = *state.services.shell;
  // Without a main window, false sends setup_app straight to setup_desktop.
  if (!shell.has_window("main")) return false;
  // Hidden only when started at login with start_hidden_on_login set; false is returned even if
  // hiding fails.
  if (started_at_login && state.settings.snapshot().start_hidden_on_login) {
    if (auto hidden = shell.hide_window("main"); !hidden)
      log_error("Failed to hide startup main window: {}", hidden.error());
    return false;
  }
  (void)shell.maximize_window("main");
  // The maximize result is ignored: the window counts as on screen either way.
  return true;
}

void setup_tray(AppState& state, const SetupParts& parts) {
  const auto program = running_executable();
  // With no known executable path, the tray gets an empty theme path and relies on the PNG icons.
  const auto theme_dir = program ? app_icon_theme_dir(*program) : std::nullopt;
  TrayOptions options{.id = "velmora-tray",
                      .tooltip = "velmora \u2014 Don't whisper. SHOUT.",
                      .icon_name = kAppIconName,
                      .icon_theme_path = theme_dir ? theme_dir->string() : std::string(),
                      .icon_pngs = app_icon_pngs(),
                      .menu = {{"show", "Show velmora"}, {"quit", "Quit velmora"}},
                      .on_menu = [&state, before_quit = parts.before_quit](
                                     const std::string& id) { on_tray_menu_event(state, id, before_quit); },
                      .on_icon = [&state](const TrayIconEvent& event) { on_tray_icon_event(state, event); }};
  auto tray =
      parts.make_tray ? parts.make_tray(std::move(options)) : Result<std::unique_ptr<Tray>>(Error{"no tray"});
  if (!tray) {
    log_error("Failed to create tray icon: {}", tray.error());
    return;
  }
  // The tray is kept even without a host, so it appears when one starts.
  if ((*tray)->host_present())
    log_info("Tray icon created");
  else
    log_info("No tray host runs yet: the tray icon appears when one starts");
  // Moved into tray_slot so that it outlives this function.
  parts.tray_slot = std::move(*tray);
}

// The desktop's Quit chord ends velmora as the tray's Quit does.
void setup_quit_chord(AppState& state, const SetupParts& parts) {
  // The handler captures state by reference, so state must outlive the shell.
  state.services.shell->set_quit_handler([&state, before_quit = parts.before_quit] {
    log_info("Quit requested from the main window (Ctrl+Q)");
    quit_app(state, before_quit);
  });
}

void setup_overlays(Shell& shell) {
  auto monitors = shell.monitors();
  // A failed or empty monitor query yields a single overlay labelled "overlay" at the fallback
  // position.
  if (!monitors || monitors->empty()) {
    if (auto made = shell.create_window(overlay_window_options("overlay", kFallbackOverlayPosition)); made)
      log_info("Overlay window created");
    else
      log_error("Failed to create overlay: {}", made.error());
    return;
  }
  // One overlay per monitor, labelled by index; a failed window is logged and the rest are still
  // made.
  for (std::size_t i = 0; i < monitors->size(); ++i) {
    const std::string label = overlay_label(i);
    if (auto made = shell.create_window(overlay_window_options(label, overlay_position((*monitors)[i])));
        made)
      log_info("Overlay window created: {}", label);
    else
      log_error("Failed to create {}: {}", label, made.error());
  }
}

void setup_hidden_windows(Shell& shell) {
  if (auto made = shell.create_window(fixup_window_options()); made)
    log_info("Fix-up window created (hidden)");
  else
    log_error("Failed to create fix-up window: {}", made.error());

  auto primary = shell.primary_monitor();
  // With no primary monitor, or a failed query, the captions position is computed from nullopt.
  const auto position = captions_position(primary ? *primary : std::nullopt);
  if (auto made = shell.create_window(captions_window_options(position)); made) {
    (void)shell.set_ignore_mouse("captions", true);
    log_info("Captions window created (hidden)");
  } else {
    log_error("Failed to create captions window: {}", made.error());
  }
}

// Everything after the main window: tray, overlays, the hidden windows, login
// start-up, shortcuts, pre-warm, the start-up event, listeners, CapsLock hook.
Result<void> setup_desktop(AppState& state, Triggers& triggers, const SetupParts& parts) {
  Shell& shell = *state.services.shell;
  // Also when the window is shown: the page says it too, but only once it is looked at.
  if (const auto warning = history_warning(*state.db); warning && parts.notifier)
    parts.notifier->show({*warning, std::nullopt});
  setup_tray(state, parts);
  setup_quit_chord(state, parts);
  setup_overlays(shell);
  setup_hidden_windows(shell);

  // Rewritten on every launch while enabled, so Exec follows the current executable path.
  if (state.settings.snapshot().login_startup) {
    if (auto enabled = state.services.login_startup.set_login_startup(true); enabled)
      log_info("Login startup enabled");
    else
      log_error("Failed to enable login startup: {}", enabled.error());
  }

  // The registry may be absent, in which case no shortcuts are registered.
  if (state.registered_hotkeys) {
    if (auto registered = state.registered_hotkeys->register_hotkeys(state.settings.snapshot()); registered)
      log_info("Global shortcuts registered successfully");
    else
      log_error(kLevelNamed, "{}", registered.error());
  }

  if (const auto settings = state.settings.snapshot(); settings.prewarm_microphone) {
    // Only a failed pre-warm is logged; the recording path still opens the device later.
    if (auto warmed = state.recorder->prewarm_capture(settings.microphone); !warmed)
      log_error("Audio prewarm failed (will fall back to lazy open): {}", warmed.error());
  }

  // The launch is tracked only when an account id is stored.
  if (const auto sub = state.settings.snapshot().account.google_sub; !sub.empty())
    state.services.analytics.track_event("app_launched", sub, {{"signed_in", true}});

  // The four triggers are bound here and posted to the triggers' own strand, so they share its
  // order.
  register_listeners(
      shell, triggers.strand(),
      {triggers.bound(&Triggers::handle_vad_auto_stop), triggers.bound(&Triggers::handle_capslock_press),
       triggers.bound(&Triggers::handle_capslock_release), triggers.bound(&Triggers::handle_cap_stop)});

  // Pairs with register_push_to_talk_hotkey, which registers nothing for "CapsLock".
  if (state.settings.snapshot().push_to_talk_hotkey == "CapsLock") state.services.capslock.install();

  log_engine_choice();

  const auto obsolete = state.data_dir / "grammar-corrector";
  std::error_code error;
  // symlink_status also counts a dangling symlink as present; a status error makes exists return
  // false.
  if (std::filesystem::exists(std::filesystem::symlink_status(obsolete, error)))
    log_info("grammar-corrector model files at {} are no longer used and can be deleted", obsolete.string());

  // Appending "" adds a trailing separator, for example /data/models becomes /data/models/.
  const auto model_dir = resolve_model_dir(state.settings.snapshot(), state.data_dir) / "";
  auto engine = state.recorder->current_engine();
  // Only this failure fails setup_desktop; all the steps above have already run.
  if (parts.start_prewarm_thread) {
    if (auto started = parts.start_prewarm_thread([model_dir, engine] { prewarm_engine(model_dir, engine); });
        !started) {
      log_error("engine pre-warm: {}", started.error());
      return fail("failed to spawn thread");
    }
  }
  return success();
}

}  // namespace

WindowOptions startup_main_window(const Settings& settings, bool started_at_login) {
  WindowOptions options = main_window_options();
  // For example, started at login with start_hidden_on_login set gives false; any other case gives
  // true.
  options.maximized = !(started_at_login && settings.start_hidden_on_login);
  return options;
}

Result<void> setup_app(AppState& state, Triggers& triggers, bool started_at_login, const SetupParts& parts) {
  Shell& shell = *state.services.shell;
  // Must run on the thread that runs the shell's tasks.
  VELMORA_CHECK_RUNS_TASKS_HERE(shell, "setup_app");
  // Registered first, so toasts sent during the rest of the set-up are mirrored too.
  if (parts.notifier) mirror_toasts(shell, *parts.notifier, parts.run_toast_action);
  if (!setup_main_window(state, started_at_login)) return setup_desktop(state, triggers, parts);
  // The rest waits until the main page is on screen: meanwhile it would only
  // compete with the page for the main thread, which serves the page's files.
  shell.after_first_paint([&state, &triggers, parts] { return setup_desktop(state, triggers, parts); },
                          kSetupWaitsForPaintAtMost);
  // Success here means only that the deferred set-up is scheduled; its own result goes to
  // after_first_paint.
  return success();
}

void on_started_again(Shell& shell) {
  log_info("Started again: showing the main window");
  show_main_window(shell);
}

std::function<void()> started_again_handler(Shell& shell) {
  VELMORA_CHECK_RUNS_TASKS_HERE(shell, "started_again_handler");
  // Follows the events rather than asking the recorder, whose lock is held
  // while they are sent: the two can never wait for each other.
  struct Gate {
    Mutex mutex;
    bool dictating GUARDED_BY(mutex) = false;
    bool show_pending GUARDED_BY(mutex) = false;
  };
  // Shared by the listener and the returned handler, so it lives as long as either.
  auto gate = std::make_shared<Gate>();
  shell.listen("recording-state", [&shell, gate](const Json& payload) {
    // Any payload other than the string "Ready" counts as a dictation under way.
    const bool dictating = !(payload.is_string() && payload.get<std::string>() == "Ready");
    bool show = false;
    {
      MutexLock lock(gate->mutex);
      gate->dictating = dictating;
      // The pending show is taken once, as the dictation ends, and the window is shown from the
      // shell's main loop.
      if (!dictating) show = std::exchange(gate->show_pending, false);
    }
    if (show)
      shell.post(unretained(&shell, [&shell] {
        log_info("The dictation is over: showing the main window");
        show_main_window(shell);
      }));
  });
  return [&shell, gate] {
    {
      MutexLock lock(gate->mutex);
      if (gate->dictating) {
        // Repeated starts during one dictation leave a single pending show and a single log line.
        if (!std::exchange(gate->show_pending, true))
          log_info("Started again during a dictation: the main window is shown once it is over");
        return;
      }
    }
    // Called after the lock is released.
    on_started_again(shell);
  };
}

void on_tray_menu_event(AppState& state, const std::string& item_id,
                        const std::function<void()>& before_quit) {
  // Ids other than "show" and "quit" are ignored.
  if (item_id == "show") {
    show_main_window(*state.services.shell);
  } else if (item_id == "quit") {
    log_info("Quit requested from tray");
    quit_app(state, before_quit);
  }
}

void quit_app(AppState& state, const std::function<void()>& before_quit) {
  // before_quit runs before the shell exits, on whichever thread called quit_app.
  if (before_quit) before_quit();
  state.services.shell->exit(0);
}

void on_tray_icon_event(AppState& state, const TrayIconEvent& event) {
  using Kind = TrayIconEvent::Kind;
  // Only the left button counts: a single click on release, or a double click.
  if (event.button != TrayIconEvent::Button::Left) return;
  if ((event.kind == Kind::Click && event.state == TrayIconEvent::ButtonState::Up) ||
      event.kind == Kind::DoubleClick)
    show_main_window(*state.services.shell);
}

}  // namespace velmora
