// The clipboard owner's connection and thread: the atoms it asks for by name,
// the loop that drains Xlib's queue, and the switch that hands each event to
// the part of the protocol it belongs to (clipboard_x11_private.h).
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "base/log.h"
#include "desktop/clipboard_x11_private.h"

namespace velmora {

namespace {

// How often the thread looks at the deadlines while a read or transfer runs.
constexpr std::chrono::milliseconds kDeadlineTick{20};

}  // namespace

Result<std::unique_ptr<TextClipboard>> X11Clipboard::create(std::size_t save_limit) {
  VELMORA_ASSIGN_OR_RETURN(auto connection, X11Connection::open());
  auto clipboard = std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(connection), save_limit));
  VELMORA_TRY(clipboard->start());
  return std::unique_ptr<TextClipboard>(std::move(clipboard));
}

X11Clipboard::~X11Clipboard() {
  // The connection is the service thread's until it has ended; the
  // thread's own tasks reach it through `m_service`, kept until then.
  if (m_service) m_service->stop();
  m_service.reset();
  for (auto& read : m_reads) read.answer->set_value(fail("the clipboard is closed"));
  m_reads.clear();
  if (m_save) answer_waiters(*m_save, fail("the clipboard is closed"));
  if (m_connection_lost) {
    // Closing a broken connection would call Xlib's fatal handler.
    (void)m_connection.release();
    return;
  }
  if (m_save && m_save->window != None) XDestroyWindow(m_display, m_save->window);
  for (const Retired& retired : m_retired) XDestroyWindow(m_display, retired.window);
  if (m_window) XDestroyWindow(m_display, m_window);
}

X11Clipboard::X11Clipboard(std::unique_ptr<X11Connection> connection, std::size_t save_limit)
    : m_connection(std::move(connection)), m_display(m_connection->display()), m_save_limit(save_limit) {}

Result<void> X11Clipboard::start() {
  const char* names[] = {"CLIPBOARD",
                         "UTF8_STRING",
                         "TARGETS",
                         "TIMESTAMP",
                         "INCR",
                         "TEXT",
                         "text/plain;charset=utf-8",
                         "MULTIPLE",
                         "VELMORA_CLIPBOARD",
                         "VELMORA_TIME",
                         "CLIPBOARD_MANAGER",
                         "SAVE_TARGETS",
                         "VELMORA_SAVE_TARGETS"};
  Atom atoms[std::size(names)];
  if (!XInternAtoms(m_display, const_cast<char**>(names), std::size(names), False, atoms))
    return fail("cannot set up the clipboard");
  m_atoms = {atoms[0], atoms[1], atoms[2], atoms[3],  atoms[4],  atoms[5], atoms[6],
             atoms[7], atoms[8], atoms[9], atoms[10], atoms[11], atoms[12]};
  m_clipboard.selection = m_atoms.clipboard;
  m_primary.selection = XA_PRIMARY;
  m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(m_display, m_window, PropertyChangeMask);
  int error_base = 0;
  if (XFixesQueryExtension(m_display, &m_xfixes_event_base, &error_base)) {
    XFixesSelectSelectionInput(m_display, DefaultRootWindow(m_display), m_atoms.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    m_owner_changes = true;
  } else {
    log_warn("the X server does not tell when the clipboard changes hands: it is saved at each paste");
  }
  const long max_request_bytes = std::max(XExtendedMaxRequestSize(m_display), XMaxRequestSize(m_display)) * 4;
  m_chunk = static_cast<std::size_t>(std::clamp(max_request_bytes - 4096, 4096L, 256L * 1024));
  if (!m_connection->sync_ok()) return fail("cannot set up the clipboard");
  auto service = ServiceThread::start("velmora-clip");
  if (!service) return fail("cannot start the clipboard thread");
  m_service = std::move(*service);
  // From here on only the service thread uses the connection.
  m_service->post(unretained(this, [this] {
    m_clip.assert_here("X11Clipboard::watch_connection");
    watch_connection();
  }));
  return success();
}

Result<void> X11Clipboard::call(std::function<Result<void>()> body) {
  // The body may still run after the wait has given up: it owns what it uses.
  auto answer = m_service->call<Result<void>>(
      kCallTime, unretained(this, [this, body = std::move(body)]() -> Result<void> {
        m_clip.assert_here("X11Clipboard::call");
        if (m_connection_lost) return fail("the clipboard is closed");
        return body();
      }));
  if (!answer) return fail("the clipboard did not answer");
  return std::move(*answer);
}

// The clipboard thread's first task: from here on it answers the X server.
void X11Clipboard::watch_connection() {
  const int fd = ConnectionNumber(m_display);
  m_service->watch(fd, [this, fd](short revents) {
    m_clip.assert_here("X11Clipboard's connection watch");
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return;  // read on the turn
    log_error("clipboard lost its X connection");
    m_connection_lost = true;
    m_service->unwatch(fd);
    m_service->on_each_turn(nullptr);
    for (auto& read : m_reads) read.answer->set_value(fail("the clipboard is closed"));
    m_reads.clear();
    if (m_save) answer_waiters(*m_save, fail("the clipboard is closed"));
    m_save.reset();
    m_transfers.clear();
    m_retired.clear();
    m_handover.reset();  // its caller is told the clipboard is closed
    disown(m_clipboard);
    disown(m_primary);
  });
  // Xlib may have queued events while answering a request, with nothing
  // left on the socket to wake us: drain its queue on every turn, after
  // anything that could queue more.
  m_service->on_each_turn([this]() -> std::optional<std::chrono::milliseconds> {
    m_clip.assert_here("X11Clipboard's turn");
    expire(Clock::now());
    handle_queued_events();
    XFlush(m_display);
    // Flushing may read what the server sent meanwhile into the queue.
    if (XEventsQueued(m_display, QueuedAlready) > 0) return std::chrono::milliseconds(0);
    if (m_reads.empty() && m_transfers.empty() && m_retired.empty() && !(m_save && !m_save->result) &&
        !m_handover)
      return std::nullopt;
    return kDeadlineTick;
  });
}

void X11Clipboard::handle_queued_events() {
  while (XPending(m_display) > 0) {
    XEvent event;
    XNextEvent(m_display, &event);
    handle(event);
  }
}

// Hands each event to the part of the protocol it belongs to.
void X11Clipboard::handle(XEvent& event) {
  if (m_owner_changes && event.type == m_xfixes_event_base + XFixesSelectionNotify) {
    const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    if (change.selection == m_atoms.clipboard) on_owner_change();
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case SelectionClear:
      // Also stale clears of an earlier ownership arrive here: believe the server.
      if (Owned* owned = owned_for(event.xselectionclear.selection);
          owned && XGetSelectionOwner(m_display, owned->selection) != m_window) {
        disown(*owned);
      }
      break;
    case SelectionNotify:
      if (event.xselection.selection == m_atoms.clipboard_manager) {
        on_handover_notify(event.xselection);
      } else if (event.xselection.requestor == m_window) {
        on_read_notify(event.xselection);
      } else if (m_save && event.xselection.requestor == m_save->window) {
        on_save_notify(event.xselection);
      } else if (Retired* retired = retired_for(event.xselection.requestor)) {
        on_retired_answer(*retired, event.xselection);
      }
      break;
    case PropertyNotify:
      on_property_notify(event.xproperty);
      break;
    default:
      break;
  }
}

void X11Clipboard::on_property_notify(const XPropertyEvent& event) {
  if (event.window == m_window) return on_read_chunk(event);
  if (m_save && event.window == m_save->window) {
    if (event.state == PropertyNewValue) on_save_chunk(event.atom);
    return;
  }
  if (Retired* retired = retired_for(event.window)) {
    if (event.state == PropertyNewValue) on_retired_chunk(*retired, event.atom);
    return;
  }
  if (event.state == PropertyDelete) continue_transfer(event.window, event.atom);
}

void X11Clipboard::expire(Clock::time_point now) {
  expire_read(now);
  expire_save(now);
  expire_transfers(now);
  expire_handover(now);
}

X11Clipboard::Owned* X11Clipboard::owned_for(Atom selection) {
  if (selection == m_clipboard.selection) return &m_clipboard;
  if (selection == m_primary.selection) return &m_primary;
  return nullptr;
}

void X11Clipboard::disown(Owned& owned) {
  owned.content.reset();
  owned.target_atoms.clear();
  owned.owned = false;
}

// Xlib hands 32-bit items over as longs.
std::size_t X11Clipboard::item_size(int format) {
  return format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
}

std::vector<long> X11Clipboard::longs_of(const Answer& answer) {
  std::vector<long> items(answer.format == 32 ? answer.data.size() / sizeof(long) : 0);
  if (!items.empty()) std::memcpy(items.data(), answer.data.data(), items.size() * sizeof(long));
  return items;
}

// Reads and deletes a property of one of our windows.
bool X11Clipboard::take_property(Window window, Atom property, Answer& answer) {
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* bytes = nullptr;
  if (XGetWindowProperty(m_display, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &answer.type,
                         &format, &count, &remaining, &bytes) != Success)
    return false;
  answer.format = format == 0 ? 8 : format;
  if (bytes) answer.data.assign(reinterpret_cast<const char*>(bytes), count * item_size(answer.format));
  if (bytes) XFree(bytes);
  return true;
}

std::string X11Clipboard::atom_name(Atom atom) {
  char* name = atom == None ? nullptr : XGetAtomName(m_display, atom);
  if (!name) return {};
  std::string text(name);
  XFree(name);
  return text;
}

Result<std::unique_ptr<TextClipboard>> make_x11_clipboard(std::size_t save_limit) {
  return X11Clipboard::create(save_limit);
}

}  // namespace velmora
