// XInput 2 raw key and button events on the root window, and the active
// window (EWMH _NET_ACTIVE_WINDOW) followed through its property changes, on
// one connection served by a service thread. Nothing is grabbed or changed on
// the server; the source only listens.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <array>
#include <bitset>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/service_thread.h"
#include "base/thread_context.h"
#include "desktop/raw_input.h"
#include "desktop/x11_clients.h"
#include "desktop/x11_connection.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// A mark waits this long for the server's answer at most.
constexpr auto kMarkLimit = 2000ms;
// The applications whose latest press is kept; the oldest goes first.
constexpr std::size_t kOwnersKept = 64;

// Buttons 4 to 7 are the wheel's steps: scrolling edits nothing.
bool is_click(int button) { return button < 4 || button > 7; }

bool is_known(const WindowOwner& owner) { return owner.pid > 0 || owner.client != 0; }

class X11RawInput final : public RawInput {
 public:
  ~X11RawInput() override {
    // The connection is the service thread's until it has ended.
    if (m_service) m_service->stop();
    m_service.reset();
    if (m_connection_lost) (void)m_connection.release();  // closing it would call Xlib's fatal handler
  }

  Result<void> start() {
    m_input.assert_here("X11RawInput::start");
    VELMORA_ASSIGN_OR_RETURN(m_connection, X11Connection::open());
    Display* display = m_connection->display();
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "XInputExtension", &m_xi_opcode, &event, &error))
      return fail("no XInput extension");
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != Success || (major == 2 && minor < 1))
      return fail("XInput 2.1 is not available");

    const Window root = DefaultRootWindow(display);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(display, root, &mask, 1);
    XSelectInput(display, root, PropertyChangeMask);
    m_active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    m_pid_atom = XInternAtom(display, "_NET_WM_PID", False);

    read_modifier_map();
    // Keys already held when we start: their release must not be lost.
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (unsigned code = 0; code < 256; ++code)
      if (keys[code / 8] & (1 << (code % 8))) m_held.set(code);
    follow_active_window();
    if (!m_connection->sync_ok()) return fail("cannot listen to the desktop's input");

    VELMORA_ASSIGN_OR_RETURN(m_service, ServiceThread::start("velmora-input"));
    m_service->post(unretained(this, [this] {
      m_input.assert_here("X11RawInput::serve");
      serve();
    }));
    return success();
  }

  void on_key(KeyHandler handler) override {
    MutexLock lock(m_handler_mutex);
    m_handler = std::move(handler);
  }

  Result<InputMark> mark() override {
    // Every event the server sent before the round trip's answer is in
    // Xlib's queue once it returns, and is handled before the count is read.
    const auto count_presses = unretained(this, [this] {
      m_input.assert_here("X11RawInput::mark");
      if (!m_connection_lost) XSync(m_connection->display(), False);
      drain();
      MutexLock lock(m_presses_mutex);
      return m_presses;
    });
    auto presses = m_service->call<std::uint64_t>(kMarkLimit, count_presses);
    if (!presses) return fail("the desktop's input did not answer in time");
    return InputMark{*presses};
  }

  bool pressed_since(const InputMark& mark, const WindowOwner& owner) const override {
    MutexLock lock(m_presses_mutex);
    if (!is_known(owner)) return m_presses > mark.presses;
    for (const auto& [pressed_in, latest] : m_latest_press)
      if (latest > mark.presses && same_application(pressed_in, owner)) return true;
    return false;
  }

 private:
  Display* display() const { return m_connection->display(); }

  // On the service thread from here on.
  void serve() REQUIRES(m_input) {
    serve_x11_events(
        *m_service, display(),
        [this] {
          m_input.assert_here("X11RawInput::drain");
          drain();
        },
        [this] {
          m_input.assert_here("X11RawInput's lost connection");
          log_error("the desktop's input: the X connection was lost");
          m_connection_lost = true;
        });
  }

  void drain() REQUIRES(m_input) {
    if (m_connection_lost) return;
    while (XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      handle(event);
    }
  }

  void handle(XEvent& event) REQUIRES(m_input) {
    if (event.type == PropertyNotify) {
      if (event.xproperty.atom == m_active_atom) follow_active_window();
      return;
    }
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingModifier || event.xmapping.request == MappingKeyboard)
        read_modifier_map();
      return;
    }
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != m_xi_opcode) return;
    if (!XGetEventData(display(), &cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    switch (cookie.evtype) {
      case XI_RawKeyPress:
        on_raw_key(static_cast<unsigned>(raw->detail), true);
        break;
      case XI_RawKeyRelease:
        on_raw_key(static_cast<unsigned>(raw->detail), false);
        break;
      case XI_RawButtonPress:
        if (is_click(raw->detail)) count_press();
        break;
      default:
        break;
    }
    XFreeEventData(display(), &cookie);
  }

  void on_raw_key(unsigned keycode, bool pressed) REQUIRES(m_input) {
    if (keycode >= m_held.size()) return;
    // A held key repeats its press, and a release may come twice: each
    // counts once.
    if (m_held.test(keycode) == pressed) return;
    if (pressed) count_press();
    const RawKey key{keycode, pressed, modifiers_held_besides(keycode)};
    m_held.set(keycode, pressed);
    MutexLock lock(m_handler_mutex);
    if (!m_handler) return;
    try {
      m_handler(key);
    } catch (...) {
      log_error("the desktop's input: a key handler failed");
    }
  }

  void count_press() REQUIRES(m_input) {
    MutexLock lock(m_presses_mutex);
    const std::uint64_t press = ++m_presses;
    for (auto& [owner, latest] : m_latest_press) {
      if (owner.pid == m_active.pid && owner.client == m_active.client) {
        latest = press;
        return;
      }
    }
    if (m_latest_press.size() >= kOwnersKept) {
      auto oldest = m_latest_press.begin();
      for (auto it = m_latest_press.begin(); it != m_latest_press.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      m_latest_press.erase(oldest);
    }
    m_latest_press.emplace_back(m_active, press);
  }

  unsigned modifiers_held_besides(unsigned keycode) const REQUIRES(m_input) {
    unsigned mask = 0;
    for (unsigned code = 0; code < m_held.size(); ++code)
      if (code != keycode && m_held.test(code)) mask |= m_modifier_of[code];
    return mask;
  }

  void read_modifier_map() REQUIRES(m_input) {
    m_modifier_of.fill(0);
    XModifierKeymap* map = XGetModifierMapping(display());
    if (map == nullptr) return;
    for (int modifier = 0; modifier < 8; ++modifier) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[modifier * map->max_keypermod + i];
        if (code != 0) m_modifier_of[code] |= 1u << modifier;
      }
    }
    XFreeModifiermap(map);
  }

  void follow_active_window() REQUIRES(m_input) {
    const Window window = active_window();
    WindowOwner owner = x11_window_owner(display(), window);
    if (owner.pid == 0) owner.pid = window_pid(window);
    // A window gone meanwhile leaves an error on the connection, nothing more.
    (void)m_connection->sync_ok();
    MutexLock lock(m_presses_mutex);
    m_active = owner;
  }

  Window active_window() {
    const auto items = cardinal_property(DefaultRootWindow(display()), m_active_atom, XA_WINDOW);
    return items ? static_cast<Window>(*items) : None;
  }

  std::int64_t window_pid(Window window) {
    if (window == None) return 0;
    const auto items = cardinal_property(window, m_pid_atom, XA_CARDINAL);
    return items && *items > 0 ? static_cast<std::int64_t>(*items) : 0;
  }

  // The first item of a 32-bit property.
  std::optional<unsigned long> cardinal_property(Window window, Atom name, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display(), window, name, 0, 1, False, type, &actual_type, &actual_format, &count,
                           &remaining, &data) == Success &&
        data != nullptr && actual_type == type && actual_format == 32 && count == 1)
      value = *reinterpret_cast<const unsigned long*>(data);
    if (data != nullptr) XFree(data);
    return value;
  }

  std::unique_ptr<X11Connection> m_connection;
  int m_xi_opcode = 0;
  Atom m_active_atom = None;
  Atom m_pid_atom = None;

  // The service thread only, once it runs (start() before).
  ThreadContext m_input{m_service};
  std::bitset<256> m_held GUARDED_BY(m_input);
  std::array<unsigned, 256> m_modifier_of GUARDED_BY(m_input) = {};
  bool m_connection_lost GUARDED_BY(m_input) = false;

  // Held while a handler runs, so that on_key() waits for it to return.
  Mutex m_handler_mutex;
  KeyHandler m_handler GUARDED_BY(m_handler_mutex);

  mutable Mutex m_presses_mutex;
  std::uint64_t m_presses GUARDED_BY(m_presses_mutex) = 0;
  WindowOwner m_active GUARDED_BY(m_presses_mutex);
  // Each application's latest press, by its place in m_presses.
  std::vector<std::pair<WindowOwner, std::uint64_t>> m_latest_press GUARDED_BY(m_presses_mutex);

  std::unique_ptr<ServiceThread> m_service;  // last: stopped first
};

}  // namespace

Result<std::unique_ptr<RawInput>> make_x11_raw_input() {
  auto input = std::make_unique<X11RawInput>();
  VELMORA_TRY(input->start());
  return std::unique_ptr<RawInput>(std::move(input));
}

}  // namespace velmora
