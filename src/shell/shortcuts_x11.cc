// Global shortcuts as passive key grabs on the X root window. The toolkit's
// event filter sees the grabbed key events on the main thread; detectable
// auto-repeat makes a held key give one press and one release. Once raw key
// events are fed in (use_raw_keys), they alone call the handlers: unlike the
// grab's, they still come while another program holds the keyboard.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <array>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/thread_context.h"
#include "shell/shortcuts.h"

namespace velmora {

namespace {

// Caps Lock and Num Lock must not change whether a shortcut matches.
constexpr std::array<unsigned, 4> kIgnoredLocks = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kRelevantMask = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint8_t bits) {
  unsigned mask = 0;
  if (bits & kControl) mask |= ControlMask;
  if (bits & kShift) mask |= ShiftMask;
  if (bits & kAlt) mask |= Mod1Mask;
  if (bits & kSuper) mask |= Mod4Mask;
  return mask;
}

// While a grab is checked, errors on the toolkit's connection are the grab's;
// errors on any other connection go on to the handler that was there before.
int g_grab_error = 0;
Display* g_grab_display = nullptr;
XErrorHandler g_previous_handler = nullptr;
int record_grab_error(Display* display, XErrorEvent* event) {
  if (display == g_grab_display) {
    g_grab_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(Display* display) : m_display(display), m_root(DefaultRootWindow(display)) {
    Bool supported = False;
    XkbSetDetectableAutoRepeat(m_display, True, &supported);
    gdk_window_add_filter(nullptr, &X11Shortcuts::filter, this);
  }

  ~X11Shortcuts() override { gdk_window_remove_filter(nullptr, &X11Shortcuts::filter, this); }

  Result<void> register_shortcut(const std::string& text, ShortcutHandler handler) override {
    m_main.assert_here("GlobalShortcuts::register_shortcut");
    VELMORA_ASSIGN_OR_RETURN(auto combination, parse_shortcut(text));
    for (const auto& grab : m_grabs)
      if (grab.combination == combination) return fail("the shortcut {} is already registered", text);

    const KeySym keysym = XStringToKeysym(combination.key.c_str());
    const KeyCode keycode = keysym == NoSymbol ? 0 : XKeysymToKeycode(m_display, keysym);
    if (keycode == 0) return fail("the key of {} is not on this keyboard", text);

    const unsigned modifiers = x_modifiers(combination.modifiers);
    // Grabbed even while suspended: the desktop's answer is the registration's.
    VELMORA_TRY(grab(keycode, modifiers, text));
    if (m_suspended) ungrab(keycode, modifiers);
    m_grabs.push_back({text, combination, keycode, modifiers, std::move(handler), !m_suspended, false});
    return success();
  }

  Result<void> unregister_shortcut(const std::string& text) override {
    m_main.assert_here("GlobalShortcuts::unregister_shortcut");
    VELMORA_ASSIGN_OR_RETURN(auto combination, parse_shortcut(text));
    for (auto it = m_grabs.begin(); it != m_grabs.end(); ++it) {
      if (it->combination == combination) {
        if (it->grabbed) ungrab(it->keycode, it->modifiers);
        m_grabs.erase(it);
        return success();
      }
    }
    return fail("the shortcut {} is not registered", text);
  }

  void use_raw_keys() override {
    m_main.assert_here("GlobalShortcuts::use_raw_keys");
    m_raw_keys = true;
  }

  void on_raw_key(const RawKeyEvent& event) override {
    m_main.assert_here("GlobalShortcuts::on_raw_key");
    if (m_raw_keys) dispatch(event.keycode, event.pressed, event.modifiers);
  }

  void suspend_grabs(bool suspended) override {
    m_main.assert_here("GlobalShortcuts::suspend_grabs");
    if (suspended == m_suspended) return;
    m_suspended = suspended;
    for (auto& grab : m_grabs) {
      if (suspended) {
        if (grab.grabbed) ungrab(grab.keycode, grab.modifiers);
        grab.grabbed = false;
        grab.down = false;
        continue;
      }
      auto taken = this->grab(grab.keycode, grab.modifiers, grab.text);
      grab.grabbed = static_cast<bool>(taken);
      if (!taken) log_error("The shortcut {} does not work any more: {}", grab.text, taken.error());
    }
  }

 private:
  struct Grab {
    std::string text;
    KeyCombination combination;
    KeyCode keycode;
    unsigned modifiers;
    ShortcutHandler handler;
    bool grabbed;  // else its handler is not called
    bool down;
  };

  Result<void> grab(KeyCode keycode, unsigned modifiers, const std::string& text) {
    XSync(m_display, False);
    g_grab_error = 0;
    g_grab_display = m_display;
    g_previous_handler = XSetErrorHandler(&record_grab_error);
    for (unsigned locks : kIgnoredLocks)
      XGrabKey(m_display, keycode, modifiers | locks, m_root, False, GrabModeAsync, GrabModeAsync);
    XSync(m_display, False);
    XSetErrorHandler(g_previous_handler);
    g_grab_display = nullptr;
    if (g_grab_error != 0) {
      ungrab(keycode, modifiers);
      return fail("the shortcut {} is held by another program", text);
    }
    return success();
  }

  void ungrab(KeyCode keycode, unsigned modifiers) {
    for (unsigned locks : kIgnoredLocks) XUngrabKey(m_display, keycode, modifiers | locks, m_root);
    XFlush(m_display);
  }

  // Calls the handler a key event is for; false when it is for none.
  bool dispatch(unsigned keycode, bool pressed, unsigned state) REQUIRES(m_main) {
    for (auto& grab : m_grabs) {
      if (grab.keycode != keycode || !grab.grabbed) continue;
      if (pressed) {
        if ((state & kRelevantMask) != grab.modifiers || grab.down) continue;
        grab.down = true;
        // A copy: the handler may not change the table, but it must not
        // dangle if a later registration moves it.
        const ShortcutHandler handler = grab.handler;
        handler(ShortcutState::Pressed);
        return true;
      }
      if (grab.down) {
        grab.down = false;
        const ShortcutHandler handler = grab.handler;
        handler(ShortcutState::Released);
        return true;
      }
    }
    return false;
  }

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    self->m_main.assert_here("X11Shortcuts::filter");
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    if (self->m_raw_keys) {
      // Our grab's own events: the raw events have told the handlers already.
      if (key.window != self->m_root) return GDK_FILTER_CONTINUE;
      for (const auto& grab : self->m_grabs)
        if (grab.keycode == key.keycode) return GDK_FILTER_REMOVE;
      return GDK_FILTER_CONTINUE;
    }
    return self->dispatch(key.keycode, event->type == KeyPress, key.state) ? GDK_FILTER_REMOVE
                                                                           : GDK_FILTER_CONTINUE;
  }

  const ThreadContext m_main;  // the toolkit's thread: its filter sees the grabs
  Display* m_display;
  Window m_root;
  std::vector<Grab> m_grabs GUARDED_BY(m_main);
  bool m_raw_keys GUARDED_BY(m_main) = false;
  bool m_suspended GUARDED_BY(m_main) = false;
};

}  // namespace

Result<std::unique_ptr<GlobalShortcuts>> make_x11_shortcuts() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return fail("global shortcuts need an X11 display");
  return std::unique_ptr<GlobalShortcuts>(std::make_unique<X11Shortcuts>(GDK_DISPLAY_XDISPLAY(display)));
}

}  // namespace velmora
