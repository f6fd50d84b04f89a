// Key synthesis through the XTest extension.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "desktop/key_synthesizer.h"
#include "desktop/x11_connection.h"

namespace velmora {
namespace {

KeySym keysym_for(char32_t character) {
  // Latin-1 keysyms equal their code points; the rest use the Unicode range.
  if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) return character;
  return 0x01000000 | character;
}

KeySym keysym_of(NamedKey key) {
  switch (key) {
    case NamedKey::Control:
      return XK_Control_L;
    case NamedKey::Shift:
      return XK_Shift_L;
    case NamedKey::Alt:
      return XK_Alt_L;
    case NamedKey::Insert:
      return XK_Insert;
  }
  return NoSymbol;
}

bool is_lock_keysym(KeySym sym) {
  return sym == XK_Caps_Lock || sym == XK_Shift_Lock || sym == XK_Num_Lock || sym == XK_Scroll_Lock;
}

// Keycodes that the factory mapped to keysyms the layout lacked. They stay
// mapped while the factory lives: undoing a mapping right after the key event
// would race with the target reading the event.
struct SpareKeycodes {
  Mutex mutex;
  std::map<KeySym, KeyCode> mapped GUARDED_BY(mutex);
};

class XTestKeySynthesizer final : public KeySynthesizer {
 public:
  XTestKeySynthesizer(std::unique_ptr<X11Connection> connection, SpareKeycodes& spares)
      : m_connection(std::move(connection)), m_display(m_connection->display()), m_spares(spares) {}

  ~XTestKeySynthesizer() override {
    for (auto it = m_held.rbegin(); it != m_held.rend(); ++it)
      XTestFakeKeyEvent(m_display, *it, False, CurrentTime);
    if (m_time_window) XDestroyWindow(m_display, m_time_window);
    (void)m_connection->sync_ok();
  }

  Result<void> send_key(NamedKey key, KeyDirection direction) override {
    const KeyCode code = XKeysymToKeycode(m_display, keysym_of(key));
    if (code == 0) return fail("the keyboard layout has no {} key", key_name(key));
    return send(code, direction);
  }

  Result<void> send_character(char32_t character, KeyDirection direction) override {
    VELMORA_ASSIGN_OR_RETURN(auto code, keycode_for(keysym_for(character)));
    return send(code, direction);
  }

  Result<void> release_held_modifiers() override {
    XModifierKeymap* modifiers = XGetModifierMapping(m_display);
    if (!modifiers) return fail("cannot read the modifier keys");
    std::vector<KeyCode> modifier_keys;
    for (int i = 0; i < 8 * modifiers->max_keypermod; ++i)
      if (modifiers->modifiermap[i] != 0) modifier_keys.push_back(modifiers->modifiermap[i]);
    XFreeModifiermap(modifiers);

    char keys[32];
    wait_for_other_keys_up(modifier_keys, keys);
    std::vector<KeyCode> down;
    for (KeyCode code : modifier_keys) {
      if (!is_down(keys, code)) continue;
      // Lock keys toggle on press; releasing them does nothing useful.
      if (is_lock_keysym(XkbKeycodeToKeysym(m_display, code, 0, 0))) continue;
      if (std::find(down.begin(), down.end(), code) == down.end()) down.push_back(code);
    }
    for (KeyCode code : down) XTestFakeKeyEvent(m_display, code, False, CurrentTime);
    if (!m_connection->sync_ok()) return fail("cannot release the held modifier keys");
    return success();
  }

  // A grab asked for at a time still to come is refused as AlreadyGrabbed
  // while another client holds one, and otherwise as GrabInvalidTime: it
  // never takes the keyboard from anyone.
  bool keyboard_grabbed_elsewhere() override {
    const auto later = static_cast<std::uint32_t>(server_time() + 3600 * 1000);
    const int status =
        XGrabKeyboard(m_display, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync, later);
    if (status == GrabSuccess) XUngrabKeyboard(m_display, CurrentTime);  // a server that ignores the time
    return status == AlreadyGrabbed;
  }

 private:
  static bool is_down(const char (&keys)[32], KeyCode code) { return keys[code / 8] & (1 << (code % 8)); }

  // The server's time now, from the PropertyNotify of an empty append to a
  // window of our own.
  Time server_time() {
    if (!m_time_window) {
      XSetWindowAttributes attributes{};
      attributes.event_mask = PropertyChangeMask;
      m_time_window = XCreateWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, InputOnly,
                                    CopyFromParent, CWEventMask, &attributes);
      m_time_atom = XInternAtom(m_display, "VELMORA_TIME", False);
    }
    XChangeProperty(m_display, m_time_window, m_time_atom, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XWindowEvent(m_display, m_time_window, PropertyChangeMask, &event);
    return event.xproperty.time;
  }

  // While the key of a shortcut is down, the shortcut's passive grab sends
  // the whole keyboard to the program holding it (velmora itself, for its own
  // shortcuts): a chord sent then would never reach the focused application.
  // So wait, briefly, until the user lets go of every key but the modifiers.
  void wait_for_other_keys_up(const std::vector<KeyCode>& modifier_keys, char (&keys)[32]) {
    constexpr auto kLongest = std::chrono::seconds(1);
    const auto deadline = std::chrono::steady_clock::now() + kLongest;
    for (;;) {
      XQueryKeymap(m_display, keys);
      bool other_down = false;
      for (int code = 8; code < 256 && !other_down; ++code)
        other_down = is_down(keys, static_cast<KeyCode>(code)) &&
                     std::find(modifier_keys.begin(), modifier_keys.end(), code) == modifier_keys.end();
      if (!other_down || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  Result<void> send(KeyCode code, KeyDirection direction) {
    if (direction != KeyDirection::Release) {
      if (!XTestFakeKeyEvent(m_display, code, True, CurrentTime)) return fail("cannot send a key press");
      m_held.push_back(code);
    }
    if (direction != KeyDirection::Press) {
      if (!XTestFakeKeyEvent(m_display, code, False, CurrentTime)) return fail("cannot send a key release");
      std::erase(m_held, code);
    }
    if (!m_connection->sync_ok()) return fail("the X server refused a key event");
    return success();
  }

  // A keycode that types `sym` without Shift or another level; maps a spare
  // keycode when the layout has none.
  Result<KeyCode> keycode_for(KeySym sym) {
    // Held throughout so two synthesizers never pick the same spare keycode.
    MutexLock lock(m_spares.mutex);
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(m_display, &min_code, &max_code);
    int per_code = 0;
    KeySym* map =
        XGetKeyboardMapping(m_display, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
    if (!map) return fail("cannot read the keyboard mapping");
    KeyCode found = 0, spare = 0;
    for (int code = min_code; code <= max_code && !found; ++code) {
      const KeySym* syms = map + (code - min_code) * per_code;
      if (syms[0] == sym) found = static_cast<KeyCode>(code);
    }
    if (!found) {
      // Prefer the highest unused keycode: low ones belong to real keys.
      for (int code = max_code; code >= min_code && !spare; --code) {
        const KeySym* syms = map + (code - min_code) * per_code;
        if (std::all_of(syms, syms + per_code, [](KeySym s) { return s == NoSymbol; }))
          spare = static_cast<KeyCode>(code);
      }
    }
    XFree(map);
    if (found) return found;
    if (!spare) return fail("the keyboard layout cannot type this character");

    std::vector<KeySym> syms(static_cast<std::size_t>(per_code), NoSymbol);
    syms[0] = sym;
    if (per_code > 1) syms[1] = sym;
    XChangeKeyboardMapping(m_display, spare, per_code, syms.data(), 1);
    if (!m_connection->sync_ok()) return fail("cannot map a key for this character");
    m_spares.mapped[sym] = spare;
    return spare;
  }

  std::unique_ptr<X11Connection> m_connection;
  Display* m_display;
  SpareKeycodes& m_spares;
  std::vector<KeyCode> m_held;
  Window m_time_window = 0;
  Atom m_time_atom = 0;
};

class XTestKeySynthesizerFactory final : public KeySynthesizerFactory {
 public:
  ~XTestKeySynthesizerFactory() override {
    MutexLock lock(m_spares.mutex);
    if (m_spares.mapped.empty()) return;
    auto connection = X11Connection::open();
    if (!connection) return;
    Display* display = (*connection)->display();
    for (const auto& [sym, code] : m_spares.mapped) {
      if (XkbKeycodeToKeysym(display, code, 0, 0) != sym) continue;  // someone remapped it since
      int per_code = 0;
      KeySym* old = XGetKeyboardMapping(display, code, 1, &per_code);
      if (old) XFree(old);
      std::vector<KeySym> none(static_cast<std::size_t>(std::max(per_code, 1)), NoSymbol);
      XChangeKeyboardMapping(display, code, static_cast<int>(none.size()), none.data(), 1);
    }
    (void)(*connection)->sync_ok();
  }

  Result<std::unique_ptr<KeySynthesizer>> create() override {
    VELMORA_ASSIGN_OR_RETURN(auto connection, X11Connection::open());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->display(), &event_base, &error_base, &major, &minor))
      return fail("the X server has no XTest extension");
    return std::unique_ptr<KeySynthesizer>(
        std::make_unique<XTestKeySynthesizer>(std::move(connection), m_spares));
  }

 private:
  SpareKeycodes m_spares;
};

}  // namespace

std::unique_ptr<KeySynthesizerFactory> make_xtest_key_synthesizer_factory() {
  return std::make_unique<XTestKeySynthesizerFactory>();
}

}  // namespace velmora
