// CapsLock observed through XInput2 raw key events on a connection and thread
// of its own. Nothing is grabbed, so keys typed during a hold still reach
// their application; instead the Lock action is taken off the CapsLock key
// through XKB while the source runs, and put back when it stops.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "desktop/capslock_hook.h"

namespace velmora {

namespace {

// A key's action count depends on its symbols and types, so all three are read.
constexpr unsigned kMapParts = XkbKeyTypesMask | XkbKeySymsMask | XkbKeyActionsMask;

class X11CapsLockSource final : public CapsLockSource {
 public:
  ~X11CapsLockSource() override { stop(); }

  Result<void> start(Callbacks callbacks) override {
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr) return fail("cannot open the X display");
    int event = 0;
    int error = 0;
    if (!XQueryExtension(m_display, "XInputExtension", &m_xi_opcode, &event, &error)) return abandon("no XInput extension");
    int major = 2;
    int minor = 0;
    if (XIQueryVersion(m_display, &major, &minor) != Success) return abandon("XInput 2 is not available");
    m_keycode = XKeysymToKeycode(m_display, XK_Caps_Lock);
    if (m_keycode == 0) return abandon("this keyboard has no CapsLock key");

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);

    if (auto disabled = disable_lock_action(); !disabled) return abandon(disabled.error().c_str());
    m_wake = eventfd(0, EFD_CLOEXEC);
    if (m_wake < 0) {
      restore_lock_action();
      return abandon("cannot create a wake-up descriptor");
    }
    m_callbacks = std::move(callbacks);
    m_thread = std::thread([this] { run(); });
    return success();
  }

  void stop() override {
    if (m_thread.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(m_wake, &one, sizeof(one));
      m_thread.join();
    }
    if (m_wake >= 0) ::close(m_wake);
    m_wake = -1;
    if (m_display) {
      restore_lock_action();
      XCloseDisplay(m_display);
      m_display = nullptr;
    }
  }

 private:
  Error abandon(const char* why) {
    XCloseDisplay(m_display);
    m_display = nullptr;
    return Error{why};
  }

  Result<void> disable_lock_action() {
    XkbDescPtr keyboard = XkbGetMap(m_display, kMapParts, XkbUseCoreKbd);
    if (keyboard == nullptr) return fail("cannot read the keyboard map");
    if (XkbKeyHasActions(keyboard, m_keycode)) {
      XkbAction* actions = XkbKeyActionsPtr(keyboard, m_keycode);
      const int count = XkbKeyNumActions(keyboard, m_keycode);
      m_saved_actions.assign(actions, actions + count);

      for (int i = 0; i < count; ++i) actions[i] = XkbAction{};
      change_actions(keyboard);
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return success();
  }

  void restore_lock_action() {
    if (m_saved_actions.empty()) return;
    XkbDescPtr keyboard = XkbGetMap(m_display, kMapParts, XkbUseCoreKbd);
    // The server may have dropped the emptied actions: make room again.
    XkbAction* actions =
        keyboard ? XkbResizeKeyActions(keyboard, m_keycode, static_cast<int>(m_saved_actions.size())) : nullptr;
    if (actions) {
      std::copy(m_saved_actions.begin(), m_saved_actions.end(), actions);
      change_actions(keyboard);
    } else {
      log_error("could not restore the CapsLock key's action");
    }
    if (keyboard) XkbFreeKeyboard(keyboard, 0, True);
    m_saved_actions.clear();
  }

  void change_actions(XkbDescPtr keyboard) {
    XkbMapChangesRec changes{};
    changes.changed = XkbKeyActionsMask;
    changes.first_key_act = m_keycode;
    changes.num_key_acts = 1;
    XkbChangeMap(m_display, keyboard, &changes);
    XSync(m_display, False);
  }

  void run() {
    pthread_setname_np(pthread_self(), "velmora-capslock");  // the kernel keeps 15 characters
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake, POLLIN, 0}};
    for (;;) {
      while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        handle(event);
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }

  void handle(XEvent& event) {
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != m_xi_opcode) return;
    if (!XGetEventData(m_display, &cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    if (raw->detail == m_keycode) {
      try {
        // The server may repeat a release; a press counts once per hold upstream.
        if (cookie.evtype == XI_RawKeyPress) {
          m_down = true;
          m_callbacks.key_down();
        }
        if (cookie.evtype == XI_RawKeyRelease && std::exchange(m_down, false)) m_callbacks.key_up();
      } catch (...) {
        log_error("CapsLock handler failed");
      }
    }
    XFreeEventData(m_display, &cookie);
  }

  Display* m_display = nullptr;
  int m_xi_opcode = 0;
  KeyCode m_keycode = 0;
  std::vector<XkbAction> m_saved_actions;
  int m_wake = -1;
  Callbacks m_callbacks;
  bool m_down = false;  // observer thread only
  std::thread m_thread;
};

}  // namespace

Result<std::unique_ptr<CapsLockSource>> make_x11_capslock_source() {
  // The source's connection is used by one thread at a time (start and stop
  // only while the observer thread is not running), so Xlib needs no locking.
  return std::unique_ptr<CapsLockSource>(std::make_unique<X11CapsLockSource>());
}

}  // namespace velmora
