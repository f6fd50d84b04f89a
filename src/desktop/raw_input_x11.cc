// XInput 2 raw key and button events on the root window, and the active
// window (EWMH _NET_ACTIVE_WINDOW) followed through its property changes, on
// one connection served by a service thread. The keyboard's locks and group
// are followed through XKB state events, so each key is judged by the symbol
// it types. Nothing is grabbed or changed on the server; the source only
// listens.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/service_thread.h"
#include "base/thread_context.h"
#include "desktop/editing_input.h"
#include "desktop/raw_input.h"
#include "desktop/x11_clients.h"
#include "desktop/x11_connection.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// A mark waits this long for the server's answer at most.
constexpr auto kMarkLimit = 2000ms;
// The applications whose latest editing input is kept; the oldest goes first.
constexpr std::size_t kOwnersKept = 64;
// The menus followed; the oldest goes first.
constexpr std::size_t kMenusKept = 32;

// A press of the left or right button with the pointer moved this far
// before the release is a drag (of a selection, say), which can move text.
constexpr int kDragDistance = 4;

// The buttons that select and drag; the wheel's steps (4 to 7) and the
// side buttons edit nothing.
bool is_dragging_button(int button) { return button == 1 || button == 3; }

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

    select_raw_events(false);
    XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask | SubstructureNotifyMask);
    m_active_atom = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    m_pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    m_window_type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    m_menu_type_atoms = {XInternAtom(display, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False),
                         XInternAtom(display, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", False),
                         XInternAtom(display, "_NET_WM_WINDOW_TYPE_MENU", False)};

    read_modifier_map();
    follow_keyboard_state();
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
    const auto count_edits = unretained(this, [this] {
      m_input.assert_here("X11RawInput::mark");
      if (!m_connection_lost) XSync(m_connection->display(), False);
      drain();
      MutexLock lock(m_edits_mutex);
      return m_edits;
    });
    auto edits = m_service->call<std::uint64_t>(kMarkLimit, count_edits);
    if (!edits) return fail("the desktop's input did not answer in time");
    return InputMark{*edits};
  }

  bool edited_since(const InputMark& mark, const WindowOwner& owner) const override {
    MutexLock lock(m_edits_mutex);
    if (!is_known(owner)) return m_edits > mark.edits;
    for (const auto& [edited_in, latest] : m_latest_edit)
      if (latest > mark.edits && same_application(edited_in, owner)) return true;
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
    if (event.type == ConfigureNotify || event.type == MapNotify || event.type == UnmapNotify ||
        event.type == DestroyNotify) {
      follow_menu(event);
      return;
    }
    if (m_xkb_event != 0 && event.type == m_xkb_event) {
      const auto& xkb = reinterpret_cast<const XkbStateNotifyEvent&>(event);
      if (xkb.xkb_type == XkbStateNotify) {
        m_locked_modifiers = xkb.locked_mods;
        m_group = xkb.group;
      }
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
        on_raw_button(raw->detail, true);
        break;
      case XI_RawButtonRelease:
        on_raw_button(raw->detail, false);
        break;
      case XI_RawMotion:
        on_raw_motion();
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
    const RawKey key{keycode, pressed, modifiers_held_besides(keycode)};
    if (pressed && can_edit(key)) count_edit();
    m_held.set(keycode, pressed);
    MutexLock lock(m_handler_mutex);
    if (!m_handler) return;
    try {
      m_handler(key);
    } catch (...) {
      log_error("the desktop's input: a key handler failed");
    }
  }

  // Judged by the symbols the keyboard map gives the key now; without XKB
  // nothing can be told, and every key counts.
  bool can_edit(const RawKey& key) REQUIRES(m_input) {
    if (m_xkb_event == 0) return true;
    const auto code = static_cast<KeyCode>(key.keycode);
    unsigned consumed = 0;
    KeySym typed = NoSymbol;
    if (!XkbLookupKeySym(display(), code, XkbBuildCoreState(key.modifiers | m_locked_modifiers, m_group),
                         &consumed, &typed))
      typed = NoSymbol;
    std::array<std::uint32_t, XkbNumKbdGroups> base{};
    std::size_t groups = 0;
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
      const KeySym sym = XkbKeycodeToKeysym(display(), code, group, 0);
      if (sym != NoSymbol) base[groups++] = static_cast<std::uint32_t>(sym);
    }
    return key_can_edit({static_cast<std::uint32_t>(typed), std::span(base.data(), groups), key.modifiers});
  }

  // The middle button pastes at once; the left and right ones edit only as a
  // drag, which is told once all of them are up again.
  void on_raw_button(int button, bool pressed) REQUIRES(m_input) {
    if (button == kPasteButton) {
      if (pressed) count_edit();
      return;
    }
    if (!is_dragging_button(button)) return;
    const unsigned bit = 1u << button;
    if (pressed == ((m_buttons_down & bit) != 0)) return;
    if (pressed) {
      if (m_buttons_down == 0) {
        m_pressed_at = pointer_position();
        m_dragged = false;
        m_pressed_in_menu = pointer_in_menu_of_active();
        select_raw_events(true);
      }
      m_buttons_down |= bit;
      return;
    }
    m_buttons_down &= ~bit;
    if (m_buttons_down != 0) return;
    select_raw_events(false);
    if (m_dragged || m_pressed_in_menu) count_edit();
  }

  void on_raw_motion() REQUIRES(m_input) {
    if (m_buttons_down == 0 || m_dragged || !m_pressed_at) return;
    const auto now = pointer_position();
    if (!now) return;
    m_dragged = std::max(std::abs(now->first - m_pressed_at->first),
                         std::abs(now->second - m_pressed_at->second)) >= kDragDistance;
  }

  std::optional<std::pair<int, int>> pointer_position() REQUIRES(m_input) {
    Window root = None, child = None;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned buttons = 0;
    if (!XQueryPointer(display(), DefaultRootWindow(display()), &root, &child, &root_x, &root_y, &window_x,
                       &window_y, &buttons))
      return std::nullopt;
    return std::pair(root_x, root_y);
  }

  // Whether the pointer is on an open menu of the active application: its
  // item may be Paste, Cut, Undo or a completion, which change text like
  // their keys. The menus are followed through the root's structure events,
  // in the order of the input, since a menu closes as soon as its item is
  // clicked, often before the click is handled here.
  bool pointer_in_menu_of_active() REQUIRES(m_input) {
    const auto at = pointer_position();
    if (!at) return false;
    MutexLock lock(m_edits_mutex);
    for (const OpenMenu& menu : m_menus) {
      if (menu.mapped && at->first >= menu.x && at->first < menu.x + menu.width && at->second >= menu.y &&
          at->second < menu.y + menu.height && same_application(menu.owner, m_active))
        return true;
    }
    return false;
  }

  // Override-redirect windows under the root: a menu among them is kept with
  // its place and owner while it is shown.
  void follow_menu(const XEvent& event) REQUIRES(m_input) {
    const auto found = [this](Window window) REQUIRES(m_input) {
      return std::find_if(m_menus.begin(), m_menus.end(),
                          [&](const OpenMenu& m) { return m.window == window; });
    };
    switch (event.type) {
      case ConfigureNotify: {
        const XConfigureEvent& configure = event.xconfigure;
        if (auto menu = found(configure.window); menu != m_menus.end()) {
          menu->x = configure.x;
          menu->y = configure.y;
          menu->width = configure.width;
          menu->height = configure.height;
        }
        break;
      }
      case MapNotify: {
        const XMapEvent& map = event.xmap;
        if (!map.override_redirect || map.event != DefaultRootWindow(display())) break;
        auto menu = found(map.window);
        if (menu == m_menus.end()) {
          if (!is_menu_window(map.window)) break;
          if (m_menus.size() >= kMenusKept) m_menus.erase(m_menus.begin());
          m_menus.push_back({map.window});
          menu = std::prev(m_menus.end());
          menu->owner = x11_window_owner(display(), map.window);
        }
        Window root = None;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (XGetGeometry(display(), map.window, &root, &x, &y, &width, &height, &border, &depth)) {
          menu->x = x;
          menu->y = y;
          menu->width = static_cast<int>(width);
          menu->height = static_cast<int>(height);
        }
        // A menu gone meanwhile leaves an error on the connection, nothing more.
        (void)m_connection->sync_ok();
        menu->mapped = true;
        break;
      }
      case UnmapNotify:
        if (auto menu = found(event.xunmap.window); menu != m_menus.end()) menu->mapped = false;
        break;
      case DestroyNotify:
        if (auto menu = found(event.xdestroywindow.window); menu != m_menus.end()) m_menus.erase(menu);
        break;
      default:
        break;
    }
  }

  bool is_menu_window(Window window) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    bool menu = false;
    if (XGetWindowProperty(display(), window, m_window_type_atom, 0, 8, False, XA_ATOM, &actual_type,
                           &actual_format, &count, &remaining, &data) == Success &&
        data != nullptr && actual_type == XA_ATOM && actual_format == 32) {
      const auto* types = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count && !menu; ++i)
        menu = std::find(m_menu_type_atoms.begin(), m_menu_type_atoms.end(), types[i]) !=
               m_menu_type_atoms.end();
    }
    if (data != nullptr) XFree(data);
    return menu;
  }

  // The pointer's motion only while a button is held: a drag is told from a
  // click, and the pointer's every move costs nothing otherwise.
  void select_raw_events(bool with_motion) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    if (with_motion) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(display(), DefaultRootWindow(display()), &mask, 1);
  }

  void follow_keyboard_state() REQUIRES(m_input) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display(), &opcode, &m_xkb_event, &error, &major, &minor)) {
      m_xkb_event = 0;
      log_warn("the desktop's input: no XKB, every key counts as an edit");
      return;
    }
    constexpr unsigned long kFollowed = XkbModifierLockMask | XkbGroupStateMask;
    XkbSelectEventDetails(display(), XkbUseCoreKbd, XkbStateNotify, kFollowed, kFollowed);
    XkbStateRec state{};
    if (XkbGetState(display(), XkbUseCoreKbd, &state) == Success) {
      m_locked_modifiers = state.locked_mods;
      m_group = state.group;
    }
  }

  void count_edit() REQUIRES(m_input) {
    MutexLock lock(m_edits_mutex);
    const std::uint64_t edit = ++m_edits;
    for (auto& [owner, latest] : m_latest_edit) {
      if (owner.pid == m_active.pid && owner.client == m_active.client) {
        latest = edit;
        return;
      }
    }
    if (m_latest_edit.size() >= kOwnersKept) {
      auto oldest = m_latest_edit.begin();
      for (auto it = m_latest_edit.begin(); it != m_latest_edit.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      m_latest_edit.erase(oldest);
    }
    m_latest_edit.emplace_back(m_active, edit);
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
    MutexLock lock(m_edits_mutex);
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
  Atom m_window_type_atom = None;
  std::array<Atom, 3> m_menu_type_atoms{};

  // The service thread only, once it runs (start() before).
  ThreadContext m_input{m_service};
  std::bitset<256> m_held GUARDED_BY(m_input);
  std::array<unsigned, 256> m_modifier_of GUARDED_BY(m_input) = {};
  bool m_connection_lost GUARDED_BY(m_input) = false;
  // XKB's event code (0 without XKB), and the locks and group in force.
  int m_xkb_event GUARDED_BY(m_input) = 0;
  unsigned m_locked_modifiers GUARDED_BY(m_input) = 0;
  int m_group GUARDED_BY(m_input) = 0;
  // The dragging buttons held (a bit per button), where the pointer was when
  // the first went down, and whether it has moved a drag's distance since.
  unsigned m_buttons_down GUARDED_BY(m_input) = 0;
  std::optional<std::pair<int, int>> m_pressed_at GUARDED_BY(m_input);
  bool m_dragged GUARDED_BY(m_input) = false;
  // Whether they went down on a menu of the active application.
  bool m_pressed_in_menu GUARDED_BY(m_input) = false;
  // The menus seen, shown or not (the toolkits keep one and show it again).
  struct OpenMenu {
    Window window = None;
    WindowOwner owner;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
  };
  std::vector<OpenMenu> m_menus GUARDED_BY(m_input);

  // Held while a handler runs, so that on_key() waits for it to return.
  Mutex m_handler_mutex;
  KeyHandler m_handler GUARDED_BY(m_handler_mutex);

  mutable Mutex m_edits_mutex;
  // The inputs that can change text so far.
  std::uint64_t m_edits GUARDED_BY(m_edits_mutex) = 0;
  WindowOwner m_active GUARDED_BY(m_edits_mutex);
  // Each application's latest such input, by its place in m_edits.
  std::vector<std::pair<WindowOwner, std::uint64_t>> m_latest_edit GUARDED_BY(m_edits_mutex);

  std::unique_ptr<ServiceThread> m_service;  // last: stopped first
};

}  // namespace

Result<std::unique_ptr<RawInput>> make_x11_raw_input() {
  auto input = std::make_unique<X11RawInput>();
  VELMORA_TRY(input->start());
  return std::unique_ptr<RawInput>(std::move(input));
}

}  // namespace velmora
