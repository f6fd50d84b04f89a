// The one-time setup of velmora's desktop presence, run on the main thread
// once the main window exists: main window, tray, overlays, the hidden fix-up
// and captions windows, then login start-up, shortcuts, microphone pre-warm,
// the start-up event, the listeners, the CapsLock hook and the engine pre-warm.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "base/toast.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "shell/tray.h"

namespace velmora {

struct AppState;
class DesktopNotifier;
class Triggers;

using TrayFactory = std::function<Result<std::unique_ptr<Tray>>(TrayOptions)>;

struct SetupParts {
  TrayFactory make_tray;
  // Where the tray icon is kept alive.
  std::unique_ptr<Tray>& tray_slot;
  // Runs the engine pre-warm off the main thread (a long task in the app);
  // fails when no thread can be had.
  std::function<Result<void>(std::function<void()>)> start_prewarm_thread;
  // What "quit" does besides asking the shell to exit (undo the CapsLock hook).
  std::function<void()> before_quit;
  // Where toasts go while the main window is hidden, and the start-up warning
  // of a history that is not kept; null: nowhere. Outlives the main loop.
  DesktopNotifier* notifier = nullptr;
  // What the button of such a notification does: the toast's action.
  std::function<void(const ToastAction&)> run_toast_action;
};

// The main window as start-up creates it, before anything else of the
// desktop: maximised from the start, unless a start at login is to hide it.
WindowOptions startup_main_window(const Settings& settings, bool started_at_login);

// Fails when the tray menu cannot be made or the pre-warm thread cannot start.
// While the main window stays on screen, everything after it waits for the
// main page's first paint (Shell::after_first_paint), and so do those errors.
Result<void> setup_app(AppState& state, Triggers& triggers, bool started_at_login, const SetupParts& parts);

// Another start of velmora handed over to this one: show the main window.
void on_started_again(Shell& shell);

// What another start (or Activate on the bus name) does: on_started_again,
// but not while a dictation is in progress, whose paste would land in the
// window shown: then once the recording state is "Ready" again, after the
// paste. Listens to "recording-state" from now on, so it is made before any
// recording can start. Main thread.
std::function<void()> started_again_handler(Shell& shell);

void on_tray_menu_event(AppState& state, const std::string& item_id,
                        const std::function<void()>& before_quit);
void on_tray_icon_event(AppState& state, const TrayIconEvent& event);

// Quit, from the tray or by the main window's Ctrl+Q: `before_quit`, then
// the shell's loop ends with code 0.
void quit_app(AppState& state, const std::function<void()>& before_quit);

}  // namespace velmora
