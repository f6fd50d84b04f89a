/*
 * Holds the shell's internal listeners. Overlay windows are picked out by their label, and the
 * microphone's arming class is toggled by a script. Recording events are posted to a strand as
 * tasks. Every "toast" is turned into a desktop notification that is shown only while the main
 * window is hidden.
 */
#include "main/listeners.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/toast.h"

namespace velmora {

// starts_with already implies the length check; "overlay" and "overlay3" match, "over" does not.
bool is_overlay_label(std::string_view label) { return label.size() >= 7 && label.starts_with("overlay"); }

void set_overlay_arming(AppHandle& app, bool armed) {
  // The script does nothing on a page without an element with id "mic".
  const std::string script = fmt::format(
      "var m=document.getElementById('mic');if(m)m.classList.{}('is-arming');", armed ? "add" : "remove");
  for (const auto& label : app.window_labels())
    if (is_overlay_label(label)) app.eval_script(label, script);
}

void register_listeners(Shell& shell, Strand& strand, ListenerTasks tasks) {
  // Each listener holds its own copy of its task; posting to one strand keeps the tasks in the
  // order of their events.
  shell.listen("recording://auto-stop",
               [&strand, task = tasks.vad_auto_stop](const Json&) { strand.post(task); });
  shell.listen("recording://cap-reached",
               [&strand, task = tasks.cap_stop](const Json&) { strand.post(task); });
  shell.listen("capslock://arming", [&shell](const Json&) { set_overlay_arming(shell, true); });
  shell.listen("capslock://disarm", [&shell](const Json&) { set_overlay_arming(shell, false); });
  shell.listen("capslock://press", [&shell, &strand, task = tasks.capslock_press](const Json&) {
    // A press ends the arming display before the press task is queued.
    set_overlay_arming(shell, false);
    strand.post(task);
  });
  shell.listen("capslock://release",
               [&strand, task = tasks.capslock_release](const Json&) { strand.post(task); });
}

void mirror_toasts(Shell& shell, DesktopNotifier& notifier, ToastActionRunner run_action) {
  shell.listen("toast", [&shell, &notifier, run_action = std::move(run_action)](const Json& payload) {
    std::optional<Toast> toast = read_toast(payload);
    // A toast that cannot be read, or whose text is blank, produces no notification.
    if (!toast || trim_white_space(toast->text).empty()) return;
    Notification notification{std::move(toast->text), std::nullopt};
    // A button is added only when the toast carries an action and a runner was given; pressing it
    // runs the runner with a copy of the action.
    if (toast->action && run_action) {
      notification.action = NotificationAction{
          toast->action->label, [run_action, action = std::move(*toast->action)] { run_action(action); }};
    }
    // Run by the shell's main loop, which `notifier` outlives.
    shell.post(unretained(&shell, [&shell, &notifier, notification = std::move(notification)]() mutable {
      // Visibility is checked when the posted task runs, not when the toast arrives.
      if (!shell.is_window_visible("main")) notifier.show(std::move(notification));
    }));
  });
}

}  // namespace velmora
