// The shell's internal listeners: CapsLock arming shown on the overlays, the
// CapsLock, silence and recording-cap events turned into recording tasks, and
// toasts shown on the desktop while the main window is out of sight.
// Listeners run on the emitting thread and never block: they only evaluate
// scripts, post or spawn.
#pragma once

#include <functional>
#include <string_view>

#include "base/events.h"
#include "base/runtime.h"
#include "base/strand.h"
#include "base/toast.h"
#include "shell/notifications.h"
#include "shell/shell.h"

namespace velmora {

// Labels of at least seven characters that begin with "overlay".
bool is_overlay_label(std::string_view label);

// Adds or removes the class is-arming on every overlay's microphone.
void set_overlay_arming(AppHandle& app, bool armed);

// The recording tasks the listeners spawn.
struct ListenerTasks {
  PostedTask vad_auto_stop;
  PostedTask capslock_press;
  PostedTask capslock_release;
  PostedTask cap_stop;
};

// Registers the six listeners, in their fixed order.
// The recording tasks go to `strand`, so they keep the order of their events.
void register_listeners(Shell& shell, Strand& strand, ListenerTasks tasks);

// What a toast's button does when it is pressed on the desktop notification
// that stands in for the toast; main thread.
using ToastActionRunner = std::function<void(const ToastAction&)>;

// Every "toast", whoever sends it, is also shown by `notifier` when the main
// window is not on screen at the time (decided on the main thread), with the
// toast's action as its button, which `run_action` runs. Blank texts are
// passed over, as the page does. `notifier` must outlive the shell's main
// loop.
void mirror_toasts(Shell& shell, DesktopNotifier& notifier, ToastActionRunner run_action);

}  // namespace velmora
