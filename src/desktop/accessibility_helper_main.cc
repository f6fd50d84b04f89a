// velmora-a11y-helper: reads the focused element through AT-SPI for velmora,
// which starts it with a socket as descriptor 3 and talks to it in the frames
// of desktop/accessibility_protocol.h. libatspi runs here on the one main
// thread and its default main context, the only way it is safe to use.
// A password control's text never leaves this process. The helper ends when
// velmora closes the socket or dies, putting back the desktop's accessibility
// status if it changed it.
//   velmora-a11y-helper --parent PID
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "desktop/accessibility_atspi.h"
#include "desktop/accessibility_protocol.h"
#include "desktop/accessibility_status_gdbus.h"

namespace velmora {
namespace {

constexpr int kSocket = 3;
// An answer velmora does not take within this long finds it gone.
constexpr int kSendTimeoutMs = 5000;

class HelperSession {
 public:
  HelperSession() : m_loop(g_main_loop_new(nullptr, FALSE)) {}
  ~HelperSession() { g_main_loop_unref(m_loop); }

  int run() {
    m_reader = make_atspi_reader_on_this_thread();
    g_unix_fd_add(kSocket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_socket, this);
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    g_main_loop_run(m_loop);
    return 0;
  }

 private:
  static gboolean on_signal(gpointer self) {
    static_cast<HelperSession*>(self)->quit();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_socket(gint, GIOCondition, gpointer self) {
    return static_cast<HelperSession*>(self)->take_requests() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  void quit() { g_main_loop_quit(m_loop); }

  // False once the socket is done with: velmora closed it, or said something
  // that cannot be understood.
  bool take_requests() {
    char chunk[65536];
    bool ended = false;
    for (;;) {
      const ssize_t n = ::recv(kSocket, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        m_frames.append(std::string_view(chunk, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      ended = true;
      break;
    }
    for (;;) {
      auto message = m_frames.next();
      if (!message) {
        log_error("accessibility helper: {}", message.error());
        ended = true;
        break;
      }
      if (!*message) break;
      auto request = request_from_json(**message);
      if (!request) {
        log_error("accessibility helper: a bad request: {}", request.error());
        ended = true;
        break;
      }
      if (!answer(*request)) {
        ended = true;
        break;
      }
    }
    if (ended) quit();
    return !ended;
  }

  bool answer(const HelperRequest& request) {
    HelperAnswer answer{.id = request.id};
    answer.status_set = m_status.apply(request.announce, request.inherit);
    keep_greeting(request.announce);
    switch (request.read) {
      case HelperRead::Properties:
        answer.body = m_reader->focused_element_properties();
        break;
      case HelperRead::Texts: {
        auto texts = m_reader->focused_element_texts(request.max_text_chars);
        if (texts)
          answer.body = std::move(*texts);
        else
          answer.body = std::move(texts).take_error();
        break;
      }
      case HelperRead::Selection:
        answer.body = m_reader->focused_element_selection();
        break;
      case HelperRead::Status:
        break;
    }
    auto frame = encode_frame(answer_to_json(answer));
    if (!frame) {
      // Cannot happen with the texts cut to size; never leave velmora waiting.
      answer.body = accessibility_focus_error("the answer is too large");
      frame = encode_frame(answer_to_json(answer));
      if (!frame) return false;
    }
    return send_all(*frame);
  }

  // While form-aware dictation is on, an application that joins the desktop
  // is greeted as it comes, so a browser started since is ready when
  // dictated into; the helper sleeps until then.
  void keep_greeting(bool on) {
    if (on) m_reader->greet_applications();
    m_reader->greet_arrivals(on);
  }

  static bool send_all(const std::string& frame) {
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n =
          ::send(kSocket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd ready{kSocket, POLLOUT, 0};
        if (::poll(&ready, 1, kSendTimeoutMs) > 0) continue;
      }
      return false;
    }
    return true;
  }

  GMainLoop* m_loop;
  FrameReader m_frames;
  // Put back before the reader goes (the destructors run in reverse).
  std::unique_ptr<AtspiHelperReader> m_reader;
  AccessibilityStatus m_status;
};

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  pid_t parent = -1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--parent") == 0) parent = static_cast<pid_t>(std::atol(argv[i + 1]));
  }
  struct stat socket_info {};
  if (parent <= 0 || ::fstat(velmora::kSocket, &socket_info) != 0 || !S_ISSOCK(socket_info.st_mode)) {
    velmora::log_error("velmora-a11y-helper is started by velmora only");
    return 2;
  }
  // velmora's death ends the helper too, even while an application keeps it
  // waiting; velmora may have died before this line.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  // Nothing the helper or libatspi starts inherits the socket.
  ::fcntl(velmora::kSocket, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
  velmora::HelperSession session;
  return session.run();
}
