// Global shortcuts against a real X server: presses from xdotool, a grab held
// by another client, and the same combination written two ways; raw key
// events as the only source of presses, and the grabs given up while the
// shortcut editor records.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>

#include "shell/shortcuts.h"
#include "support/result_matchers.h"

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
  EXPECT_THAT(again, test::FailsWith("the shortcut Ctrl+Shift+Space is already registered"));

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
  EXPECT_THAT(shortcuts.register_shortcut("Ctrl+Nothing", [](ShortcutState) {}),
              test::FailsWith("invalid shortcut \"Ctrl+Nothing\": unknown key \"nothing\""));
}

// Whether a client other than the shortcuts' could grab `key` with `modifiers` now.
bool another_client_can_grab(const char* key, unsigned modifiers) {
  static int error = 0;
  Display* other = XOpenDisplay(nullptr);
  if (other == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(other, XStringToKeysym(key));
  error = 0;
  XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent* event) {
    error = event->error_code;
    return 0;
  });
  XGrabKey(other, code, modifiers, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);  // lets go of a grab it got
  return error == 0;
}

// Every key event the server sent so far has been through the toolkit's filter.
void pump_pending_events() {
  gdk_display_sync(gdk_display_get_default());
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The shortcuts fed by raw key events, Ctrl+Shift+Space registered.
class RawKeyShortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    auto made = make_x11_shortcuts();
    ASSERT_TRUE(made) << made.error();
    shortcuts = std::move(*made);
    shortcuts->use_raw_keys();
    ASSERT_TRUE(shortcuts->register_shortcut("CmdOrCtrl+Shift+Space",
                                             [this](ShortcutState s) { seen.push_back(s); }));
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    space = XKeysymToKeycode(display, XStringToKeysym("space"));
    letter = XKeysymToKeycode(display, XStringToKeysym("k"));
  }

  std::unique_ptr<GlobalShortcuts> shortcuts;
  std::vector<ShortcutState> seen;
  unsigned space = 0;
  unsigned letter = 0;
  const unsigned both = ControlMask | ShiftMask;
};

TEST_F(RawKeyShortcuts, RawKeysAloneCallTheHandlersAndTheGrabsOnlyHoldTheKeys) {
  // The combination's own events, which the grab takes from other programs,
  // call nothing: the raw events do that.
  ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
  pump_pending_events();
  EXPECT_EQ(seen, std::vector<ShortcutState>{});

  const struct {
    std::string_view name;
    std::vector<RawKeyEvent> events;
    std::vector<ShortcutState> seen;
  } cases[] = {
      {"a press and its release",
       {{space, true, both}, {space, false, both}},
       {ShortcutState::Pressed, ShortcutState::Released}},
      {"the same press twice counts once",
       {{space, true, both}, {space, true, both}, {space, false, both}},
       {ShortcutState::Pressed, ShortcutState::Released}},
      {"a release with no press before it", {{space, false, both}}, {}},
      {"the modifiers must be the combination's",
       {{space, true, ControlMask}, {space, true, both | Mod1Mask}},
       {}},
      {"Caps Lock and Num Lock do not matter",
       {{space, true, both | LockMask | Mod2Mask}, {space, false, 0}},
       {ShortcutState::Pressed, ShortcutState::Released}},
      {"another key", {{letter, true, both}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    for (const RawKeyEvent& event : c.events) shortcuts->on_raw_key(event);
    shortcuts->on_raw_key({space, false, 0});  // nothing held over to the next case
    EXPECT_EQ(seen, c.seen);
  }
}

TEST_F(RawKeyShortcuts, NothingIsGrabbedWhileSuspended) {
  ASSERT_FALSE(another_client_can_grab("space", both));

  shortcuts->suspend_grabs(true);
  EXPECT_TRUE(another_client_can_grab("space", both));
  shortcuts->on_raw_key({space, true, both});
  EXPECT_EQ(seen, std::vector<ShortcutState>{});
  // A registration meanwhile is answered as usual, and takes hold at the resume.
  ASSERT_TRUE(shortcuts->register_shortcut("Alt+KeyJ", [](ShortcutState) {}));
  EXPECT_THAT(shortcuts->register_shortcut("Alt+KeyJ", [](ShortcutState) {}),
              test::FailsWith("the shortcut Alt+KeyJ is already registered"));
  EXPECT_TRUE(another_client_can_grab("j", Mod1Mask));

  shortcuts->suspend_grabs(false);
  EXPECT_FALSE(another_client_can_grab("space", both));
  EXPECT_FALSE(another_client_can_grab("j", Mod1Mask));
  shortcuts->on_raw_key({space, true, both});
  EXPECT_EQ(seen, std::vector<ShortcutState>{ShortcutState::Pressed});
}

}  // namespace
}  // namespace velmora
