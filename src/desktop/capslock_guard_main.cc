// velmora-capslock-guard DISPLAY KEYCODE ACTIONS PARENT_PID OWNER
// The CapsLock watchdog (see capslock_guard.h): waits on its standard input,
// a socket to velmora, and puts ACTIONS back on KEYCODE when velmora ends
// without dismissing it, while the key's mark is still OWNER's.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "desktop/capslock_guard_protocol.h"
#include "desktop/capslock_keymap_x11.h"

namespace velmora {
namespace {

constexpr int kChannel = 0;

template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool g_x_error = false;

int on_x_error(Display*, XErrorEvent*) {
  g_x_error = true;
  return 0;
}

// Xlib calls this when the connection breaks and ends the process if it
// returns: the server is gone, and with it the keyboard map to put right.
int on_connection_lost(Display*) {
  log_info("CapsLock watchdog: the X server has gone");
  std::_Exit(0);
}

class Guard {
 public:
  Guard(Display* display, KeyCode key, KeyActions saved, pid_t parent, std::string owner)
      : m_display(display),
        m_key(key),
        m_saved(std::move(saved)),
        m_parent(parent),
        m_owner(std::move(owner)) {}

  int run(int signals) {
    if (::send(kChannel, &kGuardReady, 1, MSG_NOSIGNAL) != 1 || ::getppid() != m_parent)
      return restore(kEnded);
    pollfd fds[3] = {{kChannel, POLLIN, 0}, {ConnectionNumber(m_display), POLLIN, 0}, {signals, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return restore("the watchdog cannot wait any more");
      }
      if (fds[0].revents != 0) {
        char word = 0;
        const ssize_t got = ::recv(kChannel, &word, 1, 0);
        if (got == 1 && word == kGuardDismissed) return end_untouched();
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) return restore(kEnded);
      }
      if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) on_connection_lost(m_display);
      if (fds[1].revents & POLLIN) {
        // Nothing is selected; reading only notices a closed connection.
        while (XPending(m_display) > 0) {
          XEvent event;
          XNextEvent(m_display, &event);
        }
      }
      if (fds[2].revents & POLLIN) {
        signalfd_siginfo info{};
        if (::read(signals, &info, sizeof info) != sizeof info) continue;
        // The parent-death signal also comes when only the thread that started
        // us ends: velmora itself may still be there.
        if (info.ssi_signo == SIGTERM) return restore("the watchdog was asked to stop");
        if (::getppid() != m_parent) return restore(kEnded);
      }
    }
  }

 private:
  static constexpr const char* kEnded = "velmora has ended";

  int restore(const char* why) {
    auto given = give_back_key_actions(m_display, m_key, m_saved, m_owner);
    XSync(m_display, False);
    if (!given || g_x_error) {
      log_error("CapsLock watchdog: could not restore the CapsLock key's action: {}",
                given ? "the X server refused the change" : given.error());
    } else if (*given == GiveBack::restored) {
      log_info("CapsLock watchdog: {}; the CapsLock key's action is restored", why);
    } else if (*given == GiveBack::not_ours) {
      log_info("CapsLock watchdog: {}; another velmora holds the CapsLock key now, left as it is", why);
    }
    return end_untouched();
  }

  int end_untouched() {
    XCloseDisplay(m_display);
    return 0;
  }

  Display* m_display;
  KeyCode m_key;
  KeyActions m_saved;
  pid_t m_parent;
  std::string m_owner;
};

int guard_main(int argc, char** argv) {
  unsigned key = 0;
  pid_t parent = 0;
  auto saved = argc == 6 ? decode_key_actions(argv[3]) : std::nullopt;
  if (!saved || !parse_number(argv[2], key) || key < 8 || key > 255 || !parse_number(argv[4], parent) ||
      *argv[5] == '\0') {
    log_error("usage: velmora-capslock-guard DISPLAY KEYCODE ACTIONS PARENT_PID OWNER");
    return 2;
  }

  // A terminal's interrupt or hang-up is velmora's to handle; a termination
  // request ends the watchdog, the key put back first.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  sigprocmask(SIG_BLOCK, &wanted, nullptr);
  const int signals = ::signalfd(-1, &wanted, SFD_CLOEXEC);
  if (signals < 0) {
    log_error("CapsLock watchdog: cannot watch for signals");
    return 1;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);

  XSetErrorHandler(on_x_error);
  XSetIOErrorHandler(on_connection_lost);
  Display* display = XOpenDisplay(argv[1]);
  if (!display) {
    log_error("CapsLock watchdog: cannot open the X display {}", argv[1]);
    return 1;
  }
  return Guard(display, static_cast<KeyCode>(key), std::move(*saved), parent, argv[5]).run(signals);
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::guard_main(argc, argv); }
