#include "main/listeners.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velmora {

bool is_overlay_label(std::string_view label) { return label.size() >= 7 && label.starts_with("overlay"); }

void set_overlay_arming(AppHandle& app, bool armed) {
  const std::string script = fmt::format(
      "var m=document.getElementById('mic');if(m)m.classList.{}('is-arming');", armed ? "add" : "remove");
  for (const auto& label : app.window_labels())
    if (is_overlay_label(label)) app.eval_script(label, script);
}

void register_listeners(Shell& shell, Strand& strand, ListenerTasks tasks) {
  shell.listen("recording://auto-stop",
               [&strand, task = tasks.vad_auto_stop](const Json&) { strand.post(task); });
  shell.listen("recording://cap-reached",
               [&strand, task = tasks.cap_stop](const Json&) { strand.post(task); });
  shell.listen("capslock://arming", [&shell](const Json&) { set_overlay_arming(shell, true); });
  shell.listen("capslock://disarm", [&shell](const Json&) { set_overlay_arming(shell, false); });
  shell.listen("capslock://press", [&shell, &strand, task = tasks.capslock_press](const Json&) {
    set_overlay_arming(shell, false);
    strand.post(task);
  });
  shell.listen("capslock://release",
               [&strand, task = tasks.capslock_release](const Json&) { strand.post(task); });
}

void mirror_toasts(Shell& shell, DesktopNotifier& notifier) {
  shell.listen("toast", [&shell, &notifier](const Json& payload) {
    if (!payload.is_string()) return;
    std::string text = payload.get<std::string>();
    if (trim_white_space(text).empty()) return;
    shell.post([&shell, &notifier, text = std::move(text)] {
      if (!shell.is_window_visible("main")) notifier.show(text);
    });
  });
}

}  // namespace velmora
