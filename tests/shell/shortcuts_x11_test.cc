// Global shortcuts against a real X server: presses from xdotool, a grab held
// by another client, and the same combination written two ways.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <X11/Xlib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include "shell/shortcuts.h"

namespace velmora {
namespace {

void pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds budget = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + budget;
  while (!done() && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
}

TEST(X11Shortcuts, PressReleaseConflictsAndRefusals) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto made = make_x11_shortcuts();
  ASSERT_TRUE(made) << made.error();
  auto& shortcuts = **made;

  std::vector<ShortcutState> seen;
  ASSERT_TRUE(
      shortcuts.register_shortcut("CmdOrCtrl+Shift+Space", [&](ShortcutState s) { seen.push_back(s); }));
  const auto again = shortcuts.register_shortcut("Ctrl+Shift+Space", [](ShortcutState) {});
  EXPECT_FALSE(again);

  // A held key repeats at the X server; the handler still sees one press.
  ASSERT_EQ(std::system("xdotool keydown ctrl+shift+space sleep 0.6 keyup space keyup shift keyup ctrl &"),
            0);
  pump_until([&] { return seen.size() >= 2; });
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(seen, (std::vector<ShortcutState>{ShortcutState::Pressed, ShortcutState::Released}));

  // Another client holds Ctrl+Alt+K.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XStringToKeysym("k")), ControlMask | Mod1Mask,
           DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  const auto held = shortcuts.register_shortcut("CmdOrCtrl+Alt+KeyK", [](ShortcutState) {});
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().find("held by another program"), std::string::npos);
  XCloseDisplay(other);

  EXPECT_TRUE(shortcuts.unregister_shortcut("ctrl+shift+space"));
  EXPECT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+Space", [](ShortcutState) {}));
  EXPECT_FALSE(shortcuts.register_shortcut("Ctrl+Nothing", [](ShortcutState) {}));
}

}  // namespace
}  // namespace velmora
