// The CLIPBOARD selection through a clipboard owner of our own: a private
// connection, an unmapped window, and one thread that answers the X server
// and carries out every call, so no toolkit main loop is needed. On X11 the
// owner serves its data whenever a program pastes, so the thread keeps
// serving after place_text returns, for as long as we own the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "desktop/text_clipboard.h"
#include "desktop/x11_connection.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A slow or hung owner must not hold a dictation up for long.
constexpr auto kOwnerAnswerTime = 1000ms;
// Bounds a caller's wait even if the clipboard thread were stuck.
constexpr auto kCallTime = 5000ms;
// A paster that stops taking chunks of a large text is given up on.
constexpr auto kTransferIdleTime = 5000ms;

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char byte : bytes) append_utf8(out, byte);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8(text)) out.push_back(c <= 0xff ? static_cast<char>(c) : '?');
  return out;
}

struct Atoms {
  Atom clipboard, utf8_string, targets, timestamp, incr, text, text_plain_utf8, multiple, property, time_probe;
};

class X11Clipboard final : public TextClipboard {
 public:
  static Result<std::unique_ptr<TextClipboard>> create() {
    auto connection = X11Connection::open();
    if (!connection) return std::move(connection).take_error();
    auto clipboard = std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(*connection)));
    if (auto started = clipboard->start(); !started) return std::move(started).take_error();
    return std::unique_ptr<TextClipboard>(std::move(clipboard));
  }

  ~X11Clipboard() override {
    m_stop = true;
    wake();
    if (m_thread.joinable()) m_thread.join();
    if (m_window) XDestroyWindow(m_display, m_window);
    if (m_wake_fd >= 0) close(m_wake_fd);
  }

  Result<std::string> read_text() override {
    auto read = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = read->get_future();
    post([this, read] {
      PendingRead pending;
      pending.answer = read;
      m_reads.push_back(std::move(pending));
      if (m_reads.size() == 1) start_read();
    });
    if (answer.wait_for(kCallTime) != std::future_status::ready) return fail("the clipboard did not answer");
    return answer.get();
  }

  Result<void> place_text(const std::string& text) override {
    return call([this, text]() -> Result<void> {
      const Time time = server_time();
      XSetSelectionOwner(m_display, m_atoms.clipboard, m_window, time);
      if (XGetSelectionOwner(m_display, m_atoms.clipboard) != m_window) return fail("cannot take the clipboard");
      m_content = text;
      m_owned_since = time;
      m_owned = true;
      m_fetched = false;
      return success();
    });
  }

  Result<void> empty() override {
    return call([this]() -> Result<void> {
      XSetSelectionOwner(m_display, m_atoms.clipboard, None, server_time());
      m_content.reset();
      m_owned = false;
      if (XGetSelectionOwner(m_display, m_atoms.clipboard) != None) return fail("cannot empty the clipboard");
      return success();
    });
  }

  bool holds_placed_text() override { return m_owned; }
  bool placed_text_fetched() override { return m_fetched; }

 private:
  struct PendingRead {
    std::shared_ptr<std::promise<Result<std::string>>> answer;
    std::size_t target_index = 0;
    bool incremental = false;
    Atom type = None;
    std::string data;
    Clock::time_point deadline{};
  };

  // An incremental transfer of a large text to one paster.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::string data;
    std::size_t offset = 0;
    bool counts_as_fetch;
    Clock::time_point deadline;
  };

  explicit X11Clipboard(std::unique_ptr<X11Connection> connection)
      : m_connection(std::move(connection)), m_display(m_connection->display()) {}

  Result<void> start() {
    const char* names[] = {"CLIPBOARD", "UTF8_STRING", "TARGETS", "TIMESTAMP", "INCR", "TEXT",
                           "text/plain;charset=utf-8", "MULTIPLE", "VELMORA_CLIPBOARD", "VELMORA_TIME"};
    Atom atoms[std::size(names)];
    if (!XInternAtoms(m_display, const_cast<char**>(names), std::size(names), False, atoms))
      return fail("cannot set up the clipboard");
    m_atoms = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7], atoms[8], atoms[9]};
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(m_display, m_window, PropertyChangeMask);
    const long max_request_bytes = std::max(XExtendedMaxRequestSize(m_display), XMaxRequestSize(m_display)) * 4;
    m_chunk = static_cast<std::size_t>(std::clamp(max_request_bytes - 4096, 4096L, 256L * 1024));
    if (!m_connection->sync_ok()) return fail("cannot set up the clipboard");
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) return fail("cannot set up the clipboard");
    try {
      m_thread = std::thread([this] { run(); });
    } catch (const std::exception&) {
      return fail("cannot start the clipboard thread");
    }
    return success();
  }

  void wake() {
    if (m_wake_fd < 0) return;
    const std::uint64_t one = 1;
    (void)!write(m_wake_fd, &one, sizeof one);
  }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(m_tasks_mutex);
      m_tasks.push_back(std::move(task));
    }
    wake();
  }

  Result<void> call(std::function<Result<void>()> body) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto answer = done->get_future();
    post([body = std::move(body), done] { done->set_value(body()); });
    if (answer.wait_for(kCallTime) != std::future_status::ready) return fail("the clipboard did not answer");
    return answer.get();
  }

  // --- the clipboard thread

  void run() {
    try {
      loop();
    } catch (const std::exception& e) {
      log_error("clipboard thread stopped: {}", e.what());
    }
    for (auto& read : m_reads) read.answer->set_value(fail("the clipboard is closed"));
    m_reads.clear();
    m_owned = false;
  }

  void loop() {
    while (!m_stop) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(m_tasks_mutex);
        tasks.swap(m_tasks);
      }
      for (auto& task : tasks) task();
      while (XPending(m_display)) {
        XEvent event;
        XNextEvent(m_display, &event);
        handle(event);
      }
      expire(Clock::now());
      XFlush(m_display);

      pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake_fd, POLLIN, 0}};
      const int timeout = (m_reads.empty() && m_transfers.empty()) ? 1000 : 20;
      if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
        std::uint64_t count = 0;
        (void)!read(m_wake_fd, &count, sizeof count);
      }
      if (ConnectionNumber(m_display) >= 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
        log_error("clipboard lost its X connection");
        return;
      }
    }
  }

  // A server timestamp, from the PropertyNotify of an empty append.
  Time server_time() {
    XChangeProperty(m_display, m_window, m_atoms.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    auto probe = [](Display*, XEvent* e, XPointer arg) -> Bool {
      const auto* atoms = reinterpret_cast<const Atoms*>(arg);
      return e->type == PropertyNotify && e->xproperty.atom == atoms->time_probe;
    };
    XIfEvent(m_display, &event, probe, reinterpret_cast<XPointer>(&m_atoms));
    return event.xproperty.time;
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        // Also stale clears of an earlier ownership arrive here: believe the server.
        if (event.xselectionclear.selection == m_atoms.clipboard &&
            XGetSelectionOwner(m_display, m_atoms.clipboard) != m_window) {
          m_content.reset();
          m_owned = false;
        }
        break;
      case SelectionNotify:
        if (event.xselection.requestor == m_window) on_selection_notify(event.xselection);
        break;
      case PropertyNotify:
        on_property_notify(event.xproperty);
        break;
      default:
        break;
    }
  }

  // --- reading another program's clipboard

  void start_read() {
    while (!m_reads.empty()) {
      PendingRead& read = m_reads.front();
      if (m_content) return finish_read(*m_content);
      if (XGetSelectionOwner(m_display, m_atoms.clipboard) == None) {
        finish_read(fail("the clipboard holds no text"));
        continue;
      }
      XDeleteProperty(m_display, m_window, m_atoms.property);
      XConvertSelection(m_display, m_atoms.clipboard, read_targets()[read.target_index], m_atoms.property, m_window,
                        CurrentTime);
      read.deadline = Clock::now() + kOwnerAnswerTime;
      return;
    }
  }

  std::array<Atom, 2> read_targets() const { return {m_atoms.utf8_string, XA_STRING}; }

  void finish_read(Result<std::string> result) {
    m_reads.front().answer->set_value(std::move(result));
    m_reads.pop_front();
    if (!m_reads.empty()) start_read();
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (m_reads.empty() || m_reads.front().incremental || event.selection != m_atoms.clipboard) return;
    PendingRead& read = m_reads.front();
    if (event.property == None) {
      if (++read.target_index < read_targets().size()) {
        read.deadline = Clock::now() + kOwnerAnswerTime;
        XConvertSelection(m_display, m_atoms.clipboard, read_targets()[read.target_index], m_atoms.property,
                          m_window, CurrentTime);
        return;
      }
      return finish_read(fail("the clipboard holds no text"));
    }
    Atom type = None;
    std::string data;
    if (!take_property(type, data)) return finish_read(fail("cannot read the clipboard"));
    if (type == m_atoms.incr) {
      // Deleting the property (done by the read) asks the owner for the first chunk.
      read.incremental = true;
      read.type = None;
      read.deadline = Clock::now() + kOwnerAnswerTime;
      return;
    }
    finish_read(text_of(type, std::move(data)));
  }

  // An owner may answer with data of another type: that is not text.
  Result<std::string> text_of(Atom type, std::string data) const {
    if (type == XA_STRING) return latin1_to_utf8(data);
    if (type == m_atoms.utf8_string || type == m_atoms.text_plain_utf8) return data;
    return fail("the clipboard holds no text");
  }

  // Reads and deletes our property.
  bool take_property(Atom& type, std::string& data) {
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(m_display, m_window, m_atoms.property, 0, LONG_MAX / 4, True, AnyPropertyType, &type,
                           &format, &count, &remaining, &bytes) != Success)
      return false;
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    if (bytes) data.assign(reinterpret_cast<const char*>(bytes), count * unit);
    if (bytes) XFree(bytes);
    return true;
  }

  void on_property_notify(const XPropertyEvent& event) {
    if (event.window == m_window) {
      if (event.atom != m_atoms.property || event.state != PropertyNewValue) return;
      if (m_reads.empty() || !m_reads.front().incremental) return;
      PendingRead& read = m_reads.front();
      Atom type = None;
      std::string chunk;
      if (!take_property(type, chunk)) return finish_read(fail("cannot read the clipboard"));
      if (read.type == None) read.type = type;
      if (!chunk.empty()) {
        read.data += chunk;
        read.deadline = Clock::now() + kOwnerAnswerTime;
        return;
      }
      return finish_read(text_of(read.type, std::move(read.data)));
    }
    if (event.state == PropertyDelete) continue_transfer(event.window, event.atom);
  }

  // --- serving our text

  void serve(const XSelectionRequestEvent& request) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = request.display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    // Obsolete clients name no property: the target then serves as one.
    const Atom property = request.property == None ? request.target : request.property;
    reply.xselection.property = answer(request, property) ? property : None;
    XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
  }

  bool answer(const XSelectionRequestEvent& request, Atom property) {
    if (request.selection != m_atoms.clipboard || !m_content) return false;
    if (request.time != CurrentTime && request.time < m_owned_since) return false;
    const Atom target = request.target;
    if (target == m_atoms.targets) {
      const Atom offered[] = {m_atoms.targets, m_atoms.timestamp, m_atoms.utf8_string, m_atoms.text_plain_utf8,
                              m_atoms.text, XA_STRING};
      XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), std::size(offered));
      return true;
    }
    if (target == m_atoms.timestamp) {
      const long time = static_cast<long>(m_owned_since);
      XChangeProperty(m_display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    Atom type = None;
    std::string data;
    if (target == m_atoms.utf8_string || target == m_atoms.text) {
      type = m_atoms.utf8_string;
      data = *m_content;
    } else if (target == m_atoms.text_plain_utf8) {
      type = target;
      data = *m_content;
    } else if (target == XA_STRING) {
      type = XA_STRING;
      data = utf8_to_latin1(*m_content);
    } else {
      return false;
    }
    if (data.size() <= m_chunk) {
      XChangeProperty(m_display, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      m_fetched = true;
      return true;
    }
    // Too large for one request: hand it over in chunks as the paster deletes each one.
    XSelectInput(m_display, request.requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(m_display, request.requestor, property, m_atoms.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    m_transfers.push_back(
        Transfer{request.requestor, property, type, std::move(data), 0, true, Clock::now() + kTransferIdleTime});
    return true;
  }

  void continue_transfer(Window window, Atom property) {
    auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                           [&](const Transfer& t) { return t.requestor == window && t.property == property; });
    if (it == m_transfers.end()) return;
    const std::size_t length = std::min(m_chunk, it->data.size() - it->offset);
    XChangeProperty(m_display, window, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(length));
    it->offset += length;
    it->deadline = Clock::now() + kTransferIdleTime;
    if (length == 0) {
      // The empty chunk that ends the transfer has been sent.
      if (it->counts_as_fetch) m_fetched = true;
      XSelectInput(m_display, window, NoEventMask);
      m_transfers.erase(it);
    }
  }

  void expire(Clock::time_point now) {
    if (!m_reads.empty() && m_reads.front().deadline != Clock::time_point{} && now > m_reads.front().deadline)
      finish_read(fail("the clipboard owner did not answer"));
    m_transfers.remove_if([&](const Transfer& t) { return now > t.deadline; });
  }

  std::unique_ptr<X11Connection> m_connection;
  Display* m_display;
  Atoms m_atoms{};
  Window m_window = 0;
  std::size_t m_chunk = 64 * 1024;
  int m_wake_fd = -1;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};

  std::mutex m_tasks_mutex;
  std::deque<std::function<void()>> m_tasks;

  // Clipboard thread only.
  std::optional<std::string> m_content;
  Time m_owned_since = CurrentTime;
  std::deque<PendingRead> m_reads;
  std::list<Transfer> m_transfers;

  std::atomic<bool> m_owned{false};
  std::atomic<bool> m_fetched{false};
};

}  // namespace

Result<std::unique_ptr<TextClipboard>> make_x11_clipboard() { return X11Clipboard::create(); }

}  // namespace velmora
