// The foreground window through EWMH: the window manager names the active
// window, the window names its process, and /proc names the process image.
// The X-Resource extension names the window's client.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/mutex.h"
#include "desktop/foreground.h"
#include "desktop/x11_clients.h"
#include "desktop/x11_connection.h"

namespace velmora {
namespace {

class X11ForegroundQuery final : public ForegroundWindowQuery {
 public:
  explicit X11ForegroundQuery(std::unique_ptr<X11Connection> connection)
      : m_connection(std::move(connection)) {
    Display* display = m_connection->display();
    m_active_window = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    m_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    m_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    m_utf8_string = XInternAtom(display, "UTF8_STRING", False);
  }

  Result<ForegroundWindow> foreground_window() override {
    MutexLock lock(m_mutex);
    Display* display = m_connection->display();
    (void)m_connection->sync_ok();  // forget earlier errors

    const auto active = property(DefaultRootWindow(display), m_active_window, XA_WINDOW, 32);
    if (active.size() < sizeof(long)) return fail("no window is in front");
    const Window window = static_cast<Window>(*reinterpret_cast<const long*>(active.data()));
    if (window == None) return fail("no window is in front");

    ForegroundWindow result;
    result.title = title_of(window);
    const long pid = local_pid_of(window);
    result.process_path = process_path_of(pid);
    XClassHint hint{nullptr, nullptr};
    if (XGetClassHint(display, window, &hint)) {
      if (hint.res_name) result.class_instance = hint.res_name;
      if (hint.res_class) result.class_name = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    result.app_name = result.class_name;
    result.owner = x11_window_owner(display, window);
    // The server knows a local client's process for sure; the property is the
    // word of the window.
    if (result.owner.pid == 0) result.owner.pid = pid;
    if (result.app_name.empty() && !result.process_path.empty())
      result.app_name = file_stem(result.process_path).value_or("");
    // The window went away while we looked at it.
    if (!m_connection->sync_ok()) return fail("the window in front has closed");
    return result;
  }

 private:
  // A property's raw items; empty when absent or of another type.
  std::string property(Window window, Atom name, Atom type, int format) REQUIRES(m_mutex) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    if (XGetWindowProperty(m_connection->display(), window, name, 0, 1 << 16, False, type, &actual_type,
                           &actual_format, &count, &remaining, &data) == Success &&
        data && actual_type == type && actual_format == format) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      bytes.assign(reinterpret_cast<const char*>(data), count * unit);
    }
    if (data) XFree(data);
    return bytes;
  }

  std::string title_of(Window window) REQUIRES(m_mutex) {
    std::string title = property(window, m_wm_name, m_utf8_string, 8);
    if (!title.empty()) return title;
    XTextProperty text{};
    if (!XGetWMName(m_connection->display(), window, &text) || !text.value) return {};
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(m_connection->display(), &text, &list, &count) >= Success && list &&
        count > 0)
      title = list[0];
    if (list) XFreeStringList(list);
    XFree(text.value);
    return title;
  }

  // _NET_WM_PID; 0 when absent or when the client runs on another machine.
  long local_pid_of(Window window) REQUIRES(m_mutex) {
    // A process id means something only on the machine the client runs on.
    XTextProperty machine{};
    if (XGetWMClientMachine(m_connection->display(), window, &machine) && machine.value) {
      char host[HOST_NAME_MAX + 1] = {};
      const bool local = gethostname(host, sizeof host - 1) == 0 &&
                         std::string(reinterpret_cast<const char*>(machine.value), machine.nitems) == host;
      XFree(machine.value);
      if (!local) return 0;
    }
    const std::string pid = property(window, m_wm_pid, XA_CARDINAL, 32);
    if (pid.size() < sizeof(long)) return 0;
    return std::max(*reinterpret_cast<const long*>(pid.data()), 0L);
  }

  std::string process_path_of(long id) {
    if (id <= 0) return {};
    char path[PATH_MAX];
    const ssize_t length = readlink(("/proc/" + std::to_string(id) + "/exe").c_str(), path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    std::string result(path, static_cast<std::size_t>(length));
    // An image replaced on disk (an update) still names the application.
    constexpr std::string_view deleted = " (deleted)";
    if (result.size() > deleted.size() && result.ends_with(deleted))
      result.resize(result.size() - deleted.size());
    return result;
  }

  Mutex m_mutex;
  std::unique_ptr<X11Connection> m_connection PT_GUARDED_BY(m_mutex);
  Atom m_active_window, m_wm_pid, m_wm_name, m_utf8_string;
};

}  // namespace

Result<std::unique_ptr<ForegroundWindowQuery>> make_x11_foreground_query() {
  VELMORA_ASSIGN_OR_RETURN(auto connection, X11Connection::open());
  return std::unique_ptr<ForegroundWindowQuery>(std::make_unique<X11ForegroundQuery>(std::move(connection)));
}

}  // namespace velmora
