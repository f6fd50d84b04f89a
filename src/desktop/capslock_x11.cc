// CapsLock observed through XInput raw key events on a connection of its own,
// served by a service thread. Nothing is grabbed, so keys typed during a hold
// still reach their application; instead the Lock action is taken off the
// CapsLock key through XKB while the source runs, and put back when it stops,
// or by the watchdog child (capslock_guard.h) when velmora ends any other way,
// or, when both were killed, by the next start, which finds the key's actions
// in the mark left on the server (capslock_keymap_x11.h).
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/service_thread.h"
#include "base/thread_context.h"
#include "desktop/capslock_guard.h"
#include "desktop/capslock_hook.h"
#include "desktop/capslock_keymap_x11.h"
#include "desktop/x11_connection.h"

namespace velmora {

namespace {

// A name for one run of the source that no other run on the same X server
// shares, even one in another process namespace with the same pid.
std::string run_owner() {
  std::random_device random;
  return fmt::format("{}-{:08x}{:08x}", ::getpid(), random(), random());
}

class X11CapsLockSource final : public CapsLockSource {
 public:
  ~X11CapsLockSource() override { stop(); }

  Result<void> start(Callbacks callbacks) override {
    VELMORA_ASSIGN_OR_RETURN(auto opened, X11Connection::open());
    m_connection = std::move(opened);
    auto started = take_key(std::move(callbacks));
    if (!started) stop();
    return started;
  }

  void stop() override {
    // The connection is the service thread's until it has ended; the
    // thread's own tasks reach it through `m_service`, kept until then.
    if (m_service) m_service->stop();
    m_service.reset();
    if (!m_connection) return;
    bool restored = !m_cleared;
    if (m_cleared && !m_connection_lost) {
      auto put_back = give_back_key_actions(display(), m_key, m_saved, m_owner);
      restored = put_back && m_connection->sync_ok();
      if (!restored) log_error("could not restore the CapsLock key's action");
    }
    m_cleared = false;
    // Not dismissed when we could not restore: the watchdog tries then.
    if (m_guard && restored) m_guard->dismiss();
    m_guard.reset();
    if (m_connection_lost) {
      // Closing a broken connection would call Xlib's fatal handler.
      (void)m_connection.release();
    }
    m_connection.reset();
  }

 private:
  Display* display() const { return m_connection->display(); }

  Result<void> take_key(Callbacks callbacks) {
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display(), "XInputExtension", &m_xi_opcode, &event, &error))
      return fail("no XInput extension");
    // From 2.1 on, raw events reach us during another client's keyboard grab
    // (an open menu, a window switcher): a release then is not missed.
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display(), &major, &minor) != Success) return fail("XInput 2 is not available");
    if (major == 2 && minor < 1)
      log_warn("XInput {}.{} only: a CapsLock release during another program's keyboard grab is missed",
               major, minor);
    m_key = XKeysymToKeycode(display(), XK_Caps_Lock);
    if (m_key == 0) return fail("this keyboard has no CapsLock key");

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
    XISelectEvents(display(), DefaultRootWindow(display()), &mask, 1);

    m_owner = run_owner();
    auto marked = mark_key_actions(display(), m_key, m_owner);
    if (!marked) return std::move(marked).take_error();
    m_saved = std::move(marked->saved);
    // From here on the server may hold our mark, which stop() removes.
    m_cleared = !m_saved.empty();
    if (!m_connection->sync_ok()) return fail("cannot mark the CapsLock key's action on the X server");
    if (marked->repaired)
      log_info("The CapsLock key's action, left off by a velmora that ended abruptly, is restored");
    if (m_saved.empty()) {
      log_info("The CapsLock key has no action of its own on this keyboard map; it is left as it is");
    } else {
      // The watchdog holds the actions before they are gone from the server.
      auto guard =
          CapsLockGuard::start(capslock_guard_program(), DisplayString(display()), m_key, m_saved, m_owner);
      if (guard) {
        m_guard = std::move(*guard);
      } else {
        log_warn(
            "CapsLock watchdog not started ({}): if velmora ends abruptly, CapsLock stays without its action "
            "until velmora starts again",
            guard.error());
      }
      auto cleared = clear_key_actions(display(), m_key);
      if (!cleared) return cleared;
      if (!m_connection->sync_ok()) return fail("cannot take the Lock action off the CapsLock key");
    }

    m_callbacks = std::move(callbacks);
    VELMORA_ASSIGN_OR_RETURN(auto service, ServiceThread::start("velmora-capslock"));
    m_service = std::move(service);
    m_service->post(unretained(this, [this] {
      m_service_context.assert_here("X11CapsLockSource::serve");
      serve();
    }));
    return success();
  }

  // On the service thread.
  void serve() REQUIRES(m_service_context) {
    serve_x11_events(
        *m_service, display(),
        [this] {
          m_service_context.assert_here("X11CapsLockSource's events");
          while (XPending(display()) > 0) {
            XEvent event;
            XNextEvent(display(), &event);
            handle(event);
          }
        },
        [this] {
          log_error("CapsLock source: the X connection was lost");
          m_connection_lost = true;
        });
  }

  void handle(XEvent& event) REQUIRES(m_service_context) {
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != m_xi_opcode) return;
    if (!XGetEventData(display(), &cookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    if (raw->detail == m_key) {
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
    XFreeEventData(display(), &cookie);
  }

  std::unique_ptr<X11Connection> m_connection;
  int m_xi_opcode = 0;
  KeyCode m_key = 0;
  std::string m_owner;  // this source's run, as its mark on the server names it
  KeyActions m_saved;
  bool m_cleared = false;  // the key's actions may be off, and marked, on the server
  std::unique_ptr<CapsLockGuard> m_guard;
  Callbacks m_callbacks;
  // The service thread only, while it runs (stop() reads the second once it has ended).
  ThreadContext m_service_context{m_service};
  bool m_down GUARDED_BY(m_service_context) = false;
  bool m_connection_lost = false;
  std::unique_ptr<ServiceThread> m_service;  // last: stopped first
};

}  // namespace

Result<std::unique_ptr<CapsLockSource>> make_x11_capslock_source() {
  // Start and stop use the connection only while the service thread is not
  // serving it, so it is never used from two threads at once.
  return std::unique_ptr<CapsLockSource>(std::make_unique<X11CapsLockSource>());
}

}  // namespace velmora
