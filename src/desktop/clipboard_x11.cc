// The CLIPBOARD and PRIMARY selections through an owner of our own: a private
// connection and an unmapped window served by a service thread, which answers
// the X server and carries out every call, so no toolkit main loop is needed.
// On X11 the owner serves its data whenever a program pastes, so the thread
// keeps serving after a place call returns, for as long as we own the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <optional>

#include "base/log.h"
#include "base/service_thread.h"
#include "base/text.h"
#include "desktop/text_clipboard.h"
#include "desktop/x11_clients.h"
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
// How often the thread looks at the deadlines while a read or transfer runs.
constexpr auto kDeadlineTick = 20ms;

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
  Atom clipboard, utf8_string, targets, timestamp, incr, text, text_plain_utf8, multiple, property,
      time_probe;
};

class X11Clipboard final : public TextClipboard {
 public:
  static Result<std::unique_ptr<TextClipboard>> create() {
    VELMORA_ASSIGN_OR_RETURN(auto connection, X11Connection::open());
    auto clipboard = std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(connection)));
    VELMORA_TRY(clipboard->start());
    return std::unique_ptr<TextClipboard>(std::move(clipboard));
  }

  ~X11Clipboard() override {
    // The connection is the service thread's until it has ended.
    m_service.reset();
    for (auto& read : m_reads) read.answer->set_value(fail("the clipboard is closed"));
    m_reads.clear();
    if (m_connection_lost) {
      // Closing a broken connection would call Xlib's fatal handler.
      (void)m_connection.release();
      return;
    }
    if (m_window) XDestroyWindow(m_display, m_window);
  }

  Result<std::string> read_text() override { return read(m_atoms.clipboard, std::nullopt); }
  Result<std::string> read_selection() override { return read(XA_PRIMARY, std::nullopt); }
  Result<std::string> read_selection_of(const WindowOwner& app) override { return read(XA_PRIMARY, app); }

  Result<void> place_text(const std::string& text) override { return place(m_clipboard, text); }
  Result<void> place_selection(const std::string& text) override { return place(m_primary, text); }
  Result<void> empty() override { return empty(m_clipboard); }
  Result<void> empty_selection() override { return empty(m_primary); }

  bool holds_placed_text() override { return m_clipboard.owned; }
  bool holds_placed_selection() override { return m_primary.owned; }
  std::uint64_t placed_text_fetches() override { return m_fetches; }

 private:
  // What we serve for one selection.
  struct Owned {
    Atom selection = None;
    // The clipboard thread only.
    std::optional<std::string> content;
    Time since = CurrentTime;
    // Read from any thread.
    std::atomic<bool> owned{false};
  };

  struct PendingRead {
    std::shared_ptr<std::promise<Result<std::string>>> answer;
    Atom selection = None;
    // Read only when an application of this owner holds the selection.
    std::optional<WindowOwner> only_of;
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
    Clock::time_point deadline;
  };

  explicit X11Clipboard(std::unique_ptr<X11Connection> connection)
      : m_connection(std::move(connection)), m_display(m_connection->display()) {}

  Result<void> start() {
    const char* names[] = {"CLIPBOARD",
                           "UTF8_STRING",
                           "TARGETS",
                           "TIMESTAMP",
                           "INCR",
                           "TEXT",
                           "text/plain;charset=utf-8",
                           "MULTIPLE",
                           "VELMORA_CLIPBOARD",
                           "VELMORA_TIME"};
    Atom atoms[std::size(names)];
    if (!XInternAtoms(m_display, const_cast<char**>(names), std::size(names), False, atoms))
      return fail("cannot set up the clipboard");
    m_atoms = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4],
               atoms[5], atoms[6], atoms[7], atoms[8], atoms[9]};
    m_clipboard.selection = m_atoms.clipboard;
    m_primary.selection = XA_PRIMARY;
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(m_display, m_window, PropertyChangeMask);
    const long max_request_bytes =
        std::max(XExtendedMaxRequestSize(m_display), XMaxRequestSize(m_display)) * 4;
    m_chunk = static_cast<std::size_t>(std::clamp(max_request_bytes - 4096, 4096L, 256L * 1024));
    if (!m_connection->sync_ok()) return fail("cannot set up the clipboard");
    auto service = ServiceThread::start("velmora-clip");
    if (!service) return fail("cannot start the clipboard thread");
    m_service = std::move(*service);
    // From here on only the service thread uses the connection.
    m_service->post([this] { serve(); });
    return success();
  }

  Result<std::string> read(Atom selection, std::optional<WindowOwner> only_of) {
    auto read = std::make_shared<std::promise<Result<std::string>>>();
    auto answer = read->get_future();
    // Answered when the owner has sent the text, not when the task has run.
    m_service->post([this, read, selection, only_of] {
      if (m_connection_lost) return read->set_value(fail("the clipboard is closed"));
      PendingRead pending;
      pending.answer = read;
      pending.selection = selection;
      pending.only_of = only_of;
      m_reads.push_back(std::move(pending));
      if (m_reads.size() == 1) start_reads();
    });
    if (answer.wait_for(kCallTime) != std::future_status::ready) return fail("the clipboard did not answer");
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("the clipboard is closed");  // dropped unrun: the thread has stopped
    }
  }

  Result<void> place(Owned& owned, const std::string& text) {
    return call([this, &owned, text]() -> Result<void> {
      const Time time = server_time();
      XSetSelectionOwner(m_display, owned.selection, m_window, time);
      if (XGetSelectionOwner(m_display, owned.selection) != m_window)
        return fail("cannot take the clipboard");
      owned.content = text;
      owned.since = time;
      owned.owned = true;
      m_fetches = 0;
      return success();
    });
  }

  Result<void> empty(Owned& owned) {
    return call([this, &owned]() -> Result<void> {
      XSetSelectionOwner(m_display, owned.selection, None, server_time());
      owned.content.reset();
      owned.owned = false;
      if (XGetSelectionOwner(m_display, owned.selection) != None) return fail("cannot empty the clipboard");
      return success();
    });
  }

  Result<void> call(std::function<Result<void>()> body) {
    // The body may still run after the wait has given up: it owns what it uses.
    auto answer = m_service->call<Result<void>>(kCallTime, [this, body = std::move(body)]() -> Result<void> {
      if (m_connection_lost) return fail("the clipboard is closed");
      return body();
    });
    if (!answer) return fail("the clipboard did not answer");
    return std::move(*answer);
  }

  // --- the clipboard thread

  void serve() {
    const int fd = ConnectionNumber(m_display);
    m_service->watch(fd, [this, fd](short revents) {
      if ((revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return;  // read on the turn
      log_error("clipboard lost its X connection");
      m_connection_lost = true;
      m_service->unwatch(fd);
      m_service->on_each_turn(nullptr);
      for (auto& read : m_reads) read.answer->set_value(fail("the clipboard is closed"));
      m_reads.clear();
      m_transfers.clear();
      m_clipboard.owned = false;
      m_primary.owned = false;
    });
    // Xlib may have queued events while answering a request, with nothing
    // left on the socket to wake us: drain its queue on every turn, after
    // anything that could queue more.
    m_service->on_each_turn([this]() -> std::optional<std::chrono::milliseconds> {
      expire(Clock::now());
      while (XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        handle(event);
      }
      XFlush(m_display);
      if (m_reads.empty() && m_transfers.empty()) return std::nullopt;
      return kDeadlineTick;
    });
  }

  Owned* owned_for(Atom selection) {
    if (selection == m_clipboard.selection) return &m_clipboard;
    if (selection == m_primary.selection) return &m_primary;
    return nullptr;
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
        if (Owned* owned = owned_for(event.xselectionclear.selection);
            owned && XGetSelectionOwner(m_display, owned->selection) != m_window) {
          owned->content.reset();
          owned->owned = false;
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

  // --- reading another program's selection

  // Answers the reads at the front that need no owner, and asks the owner
  // for the text of the first one that does.
  void start_reads() {
    while (!m_reads.empty()) {
      PendingRead& read = m_reads.front();
      if (auto answered = answer_here(read)) {
        complete_front(std::move(*answered));
        continue;
      }
      XDeleteProperty(m_display, m_window, m_atoms.property);
      XConvertSelection(m_display, read.selection, read_targets()[read.target_index], m_atoms.property,
                        m_window, CurrentTime);
      read.deadline = Clock::now() + kOwnerAnswerTime;
      return;
    }
  }

  // The answer when no owner needs asking: our own text, or a refusal.
  std::optional<Result<std::string>> answer_here(const PendingRead& read) {
    const Window owner = XGetSelectionOwner(m_display, read.selection);
    if (owner == None) return no_text(read);
    if (read.only_of) {
      if (owner == m_window || !same_application(*read.only_of, x11_window_owner(m_display, owner)))
        return fail("another application holds the selection");
      return std::nullopt;
    }
    const Owned* owned = owned_for(read.selection);
    if (owner == m_window && owned->content) return *owned->content;
    return std::nullopt;
  }

  std::array<Atom, 2> read_targets() const { return {m_atoms.utf8_string, XA_STRING}; }

  void complete_front(Result<std::string> result) {
    m_reads.front().answer->set_value(std::move(result));
    m_reads.pop_front();
  }

  void finish_read(Result<std::string> result) {
    complete_front(std::move(result));
    start_reads();
  }

  Result<std::string> no_text(const PendingRead& read) const {
    if (read.selection == m_atoms.clipboard) return fail("the clipboard holds no text");
    return fail("no text is selected");
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (m_reads.empty() || m_reads.front().incremental || event.selection != m_reads.front().selection)
      return;
    PendingRead& read = m_reads.front();
    if (event.property == None) {
      if (++read.target_index < read_targets().size()) {
        read.deadline = Clock::now() + kOwnerAnswerTime;
        XConvertSelection(m_display, read.selection, read_targets()[read.target_index], m_atoms.property,
                          m_window, CurrentTime);
        return;
      }
      return finish_read(no_text(read));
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
    finish_read(text_of(read, type, std::move(data)));
  }

  // An owner may answer with data of another type: that is not text.
  Result<std::string> text_of(const PendingRead& read, Atom type, std::string data) const {
    if (type == XA_STRING) return latin1_to_utf8(data);
    if (type == m_atoms.utf8_string || type == m_atoms.text_plain_utf8) return data;
    return no_text(read);
  }

  // Reads and deletes our property.
  bool take_property(Atom& type, std::string& data) {
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(m_display, m_window, m_atoms.property, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &type, &format, &count, &remaining, &bytes) != Success)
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
      return finish_read(text_of(read, read.type, std::move(read.data)));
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
    const Owned* owned = owned_for(request.selection);
    if (!owned || !owned->content) return false;
    if (request.time != CurrentTime && request.time < owned->since) return false;
    const std::string& content = *owned->content;
    const Atom target = request.target;
    if (target == m_atoms.targets) {
      const Atom offered[] = {m_atoms.targets,         m_atoms.timestamp, m_atoms.utf8_string,
                              m_atoms.text_plain_utf8, m_atoms.text,      XA_STRING};
      XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), std::size(offered));
      return true;
    }
    if (target == m_atoms.timestamp) {
      const long time = static_cast<long>(owned->since);
      XChangeProperty(m_display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    Atom type = None;
    std::string data;
    if (target == m_atoms.utf8_string || target == m_atoms.text) {
      type = m_atoms.utf8_string;
      data = content;
    } else if (target == m_atoms.text_plain_utf8) {
      type = target;
      data = content;
    } else if (target == XA_STRING) {
      type = XA_STRING;
      data = utf8_to_latin1(content);
    } else {
      return false;
    }
    if (data.size() <= m_chunk) {
      XChangeProperty(m_display, request.requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
      ++m_fetches;
      return true;
    }
    // Too large for one request: hand it over in chunks as the paster deletes each one.
    XSelectInput(m_display, request.requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(m_display, request.requestor, property, m_atoms.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    m_transfers.push_back(
        Transfer{request.requestor, property, type, std::move(data), 0, Clock::now() + kTransferIdleTime});
    return true;
  }

  void continue_transfer(Window window, Atom property) {
    auto it = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const Transfer& t) {
      return t.requestor == window && t.property == property;
    });
    if (it == m_transfers.end()) return;
    const std::size_t length = std::min(m_chunk, it->data.size() - it->offset);
    XChangeProperty(m_display, window, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(length));
    it->offset += length;
    it->deadline = Clock::now() + kTransferIdleTime;
    if (length == 0) {
      // The empty chunk that ends the transfer has been sent.
      ++m_fetches;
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

  Owned m_clipboard;
  Owned m_primary;
  std::atomic<std::uint64_t> m_fetches{0};

  // The clipboard thread only, while it runs.
  std::deque<PendingRead> m_reads;
  std::list<Transfer> m_transfers;
  bool m_connection_lost = false;

  std::unique_ptr<ServiceThread> m_service;  // last: stopped first
};

}  // namespace

Result<std::unique_ptr<TextClipboard>> make_x11_clipboard() { return X11Clipboard::create(); }

}  // namespace velmora
