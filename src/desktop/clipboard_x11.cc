// The CLIPBOARD and PRIMARY selections through an owner of our own: a private
// connection and an unmapped window served by a service thread, which answers
// the X server and carries out every call, so no toolkit main loop is needed.
// On X11 the owner serves its data whenever a program pastes, so the thread
// keeps serving after a place call returns, for as long as we own the selection.
// Data too large for one request travels in chunks (INCR), both ways.
// While told to keep the content, the thread saves another owner's clipboard
// as soon as it is asked and again whenever XFixes tells that the owner
// changed, so a paste finds it saved already.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/service_thread.h"
#include "desktop/text_clipboard.h"
#include "desktop/x11_clients.h"
#include "desktop/x11_connection.h"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A slow or hung owner must not hold a dictation up for long.
constexpr auto kOwnerAnswerTime = 1000ms;
// A save that a caller waits for ends at the latest this long after the wait
// began, with what has come by then (the text is asked for first).
constexpr auto kSaveWait = 2500ms;
// A save made ahead, that nobody waits for yet, may take this long (a large
// image on a busy machine).
constexpr auto kSaveAheadTime = 20000ms;
// A large target still arriving chunk by chunk at the deadline is not a slow
// owner's: it may go on this long past it.
constexpr auto kFlowingTransferGrace = 10000ms;
// Bounds a caller's wait even if the clipboard thread were stuck.
constexpr auto kCallTime = 5000ms;
constexpr auto kContentCallTime = kSaveWait + kCallTime;
// A paster that stops taking chunks of a large text is given up on.
constexpr auto kTransferIdleTime = 5000ms;
// How often the thread looks at the deadlines while a read or transfer runs.
constexpr auto kDeadlineTick = 20ms;

// Bytes per item of a property in the client's memory: Xlib hands 32-bit items over as longs.
std::size_t item_size(int format) {
  return format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
}

struct Atoms {
  Atom clipboard, utf8_string, targets, timestamp, incr, text, text_plain_utf8, multiple, property,
      time_probe;
};

class X11Clipboard final : public TextClipboard {
 public:
  static Result<std::unique_ptr<TextClipboard>> create(std::size_t save_limit) {
    VELMORA_ASSIGN_OR_RETURN(auto connection, X11Connection::open());
    auto clipboard = std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(connection), save_limit));
    VELMORA_TRY(clipboard->start());
    return std::unique_ptr<TextClipboard>(std::move(clipboard));
  }

  ~X11Clipboard() override {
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

  Result<std::string> read_text() override { return text_read(m_atoms.clipboard, std::nullopt); }
  Result<std::string> read_selection() override { return text_read(XA_PRIMARY, std::nullopt); }
  Result<std::string> read_selection_of(const WindowOwner& app) override {
    return text_read(XA_PRIMARY, app);
  }
  Result<ClipboardContent> read_content() override {
    auto read = std::make_shared<std::promise<Result<ClipboardContent>>>();
    auto answer = read->get_future();
    m_service->post([this, read] {
      if (m_connection_lost) return read->set_value(fail("the clipboard is closed"));
      wait_for_save(read);
    });
    if (answer.wait_for(kContentCallTime) != std::future_status::ready)
      return fail("the clipboard did not answer");
    try {
      return answer.get();
    } catch (const std::future_error&) {
      return fail("the clipboard is closed");
    }
  }

  void keep_content(bool keep) override {
    m_service->post([this, keep] {
      if (m_connection_lost || !m_owner_changes || m_keeping == keep) return;
      m_keeping = keep;
      if (keep) {
        save_ahead();
      } else if (m_save && m_save->waiters.empty()) {
        drop_save();
      }
    });
  }

  Result<void> place_text(const std::string& text) override {
    return place(m_clipboard, ClipboardContent::of_text(text));
  }
  Result<void> place_selection(const std::string& text) override {
    return place(m_primary, ClipboardContent::of_text(text));
  }
  Result<void> place_content(ClipboardContent content) override {
    return place(m_clipboard, std::move(content));
  }
  Result<void> empty() override { return empty(m_clipboard); }
  Result<void> empty_selection() override { return empty(m_primary); }

  bool holds_placed_text() override { return m_clipboard.owned; }
  bool holds_placed_selection() override { return m_primary.owned; }
  std::uint64_t placed_text_fetches() override { return m_fetches; }

 private:
  // What we serve for one selection.
  struct Owned {
    Atom selection = None;
    // The clipboard thread only. Shared with the transfers under way, which
    // may outlive it.
    std::shared_ptr<const ClipboardContent> content;
    // The name and the type of each of its targets.
    std::vector<std::pair<Atom, Atom>> target_atoms;
    Time since = CurrentTime;
    // Read from any thread.
    std::atomic<bool> owned{false};
  };

  // An owner's answer to one request.
  struct Answer {
    Atom type = None;
    int format = 8;
    std::string data;
  };

  // A read of a selection's text, one request at a time.
  struct PendingRead {
    std::shared_ptr<std::promise<Result<ClipboardContent>>> answer;
    Atom selection = None;
    // Read only when an application of this owner holds the selection.
    std::optional<WindowOwner> only_of;
    std::size_t text_index = 0;
    // The request under way.
    Atom target = None;
    bool incremental = false;
    Answer got;
    Clock::time_point deadline{};
  };

  // One target of a save, asked for into a property of its own.
  struct Fetch {
    std::size_t index;  // into the offered targets
    Atom target;
    Atom property;
    bool incremental = false;
    bool done = false;
    Answer got;
    Clock::time_point last_chunk{};
  };

  using Waiter = std::shared_ptr<std::promise<Result<ClipboardContent>>>;

  // A save of another owner's clipboard: its list of targets, then every
  // target at once. Its answers come to a window of its own, so the late
  // answers of a save given up on never reach another.
  struct ContentSave {
    Window window = None;
    Window owner = None;
    Clock::time_point deadline{};
    // Another program has taken the clipboard since the save began.
    bool stale = false;
    // The owner answered TARGETS; otherwise its text alone is asked for.
    bool listed = false;
    std::optional<ClipboardSave> save;
    std::vector<Fetch> fetches;
    std::vector<Waiter> waiters;
    // Once the save has ended.
    std::optional<Result<ClipboardContent>> result;
  };

  // The window of a save that has ended, while answers are still on their way to it.
  struct Retired {
    Window window;
    std::map<Atom, Atom> awaited;  // asked for, not answered yet: property -> target
    std::set<Atom> incremental;    // transfers under way
    Clock::time_point deadline;
  };

  // An incremental transfer of a large target to one paster.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    int format;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };

  X11Clipboard(std::unique_ptr<X11Connection> connection, std::size_t save_limit)
      : m_connection(std::move(connection)), m_display(m_connection->display()), m_save_limit(save_limit) {}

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
    int error_base = 0;
    if (XFixesQueryExtension(m_display, &m_xfixes_event_base, &error_base)) {
      XFixesSelectSelectionInput(m_display, DefaultRootWindow(m_display), m_atoms.clipboard,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      m_owner_changes = true;
    } else {
      log_warn("the X server does not tell when the clipboard changes hands: it is saved at each paste");
    }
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

  Result<std::string> text_read(Atom selection, std::optional<WindowOwner> only_of) {
    auto read = std::make_shared<std::promise<Result<ClipboardContent>>>();
    auto answer = read->get_future();
    // Answered when the owner has sent the data, not when the task has run.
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
      auto content = answer.get();
      if (!content) return std::move(content).take_error();
      return std::move(content->text);
    } catch (const std::future_error&) {
      return fail("the clipboard is closed");  // dropped unrun: the thread has stopped
    }
  }

  Result<void> place(Owned& owned, ClipboardContent content) {
    // Shared now: the body may still run after the wait has given up.
    auto shared = std::make_shared<const ClipboardContent>(std::move(content));
    return call([this, &owned, shared]() -> Result<void> {
      std::vector<std::pair<Atom, Atom>> target_atoms;
      if (!shared->targets.empty()) {
        std::vector<char*> names;
        for (const ClipboardTarget& target : shared->targets) {
          names.push_back(const_cast<char*>(target.name.c_str()));
          names.push_back(const_cast<char*>(target.type.c_str()));
        }
        std::vector<Atom> atoms(names.size());
        if (!XInternAtoms(m_display, names.data(), static_cast<int>(names.size()), False, atoms.data()))
          return fail("cannot take the clipboard");
        for (std::size_t i = 0; i < atoms.size(); i += 2) target_atoms.emplace_back(atoms[i], atoms[i + 1]);
      }
      const Time time = server_time();
      XSetSelectionOwner(m_display, owned.selection, m_window, time);
      if (XGetSelectionOwner(m_display, owned.selection) != m_window)
        return fail("cannot take the clipboard");
      owned.content = shared;
      owned.target_atoms = std::move(target_atoms);
      owned.since = time;
      owned.owned = true;
      m_fetches = 0;
      return success();
    });
  }

  Result<void> empty(Owned& owned) {
    return call([this, &owned]() -> Result<void> {
      XSetSelectionOwner(m_display, owned.selection, None, server_time());
      disown(owned);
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
      if (m_save) answer_waiters(*m_save, fail("the clipboard is closed"));
      m_save.reset();
      m_transfers.clear();
      m_retired.clear();
      disown(m_clipboard);
      disown(m_primary);
    });
    // Xlib may have queued events while answering a request, with nothing
    // left on the socket to wake us: drain its queue on every turn, after
    // anything that could queue more.
    m_service->on_each_turn([this]() -> std::optional<std::chrono::milliseconds> {
      expire(Clock::now());
      handle_queued_events();
      XFlush(m_display);
      // Flushing may read what the server sent meanwhile into the queue.
      if (XEventsQueued(m_display, QueuedAlready) > 0) return std::chrono::milliseconds(0);
      if (m_reads.empty() && m_transfers.empty() && m_retired.empty() && !(m_save && !m_save->result))
        return std::nullopt;
      return kDeadlineTick;
    });
  }

  void handle_queued_events() {
    while (XPending(m_display) > 0) {
      XEvent event;
      XNextEvent(m_display, &event);
      handle(event);
    }
  }

  Owned* owned_for(Atom selection) {
    if (selection == m_clipboard.selection) return &m_clipboard;
    if (selection == m_primary.selection) return &m_primary;
    return nullptr;
  }

  static void disown(Owned& owned) {
    owned.content.reset();
    owned.target_atoms.clear();
    owned.owned = false;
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
        if (event.xselection.requestor == m_window) {
          on_selection_notify(event.xselection);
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

  // --- reading another program's text, one request at a time

  // Answers the reads at the front that need no owner, and asks the owner
  // for the first one that does.
  void start_reads() {
    while (!m_reads.empty()) {
      PendingRead& read = m_reads.front();
      if (auto answered = answer_here(read)) {
        complete_front(std::move(*answered));
        continue;
      }
      ask(read, text_targets()[0]);
      return;
    }
  }

  // The answer when no owner needs asking: our own text, or a refusal.
  std::optional<Result<ClipboardContent>> answer_here(const PendingRead& read) {
    const Window owner = XGetSelectionOwner(m_display, read.selection);
    if (owner == None) return no_text(read.selection);
    if (read.only_of) {
      if (owner == m_window || !same_application(*read.only_of, x11_window_owner(m_display, owner)))
        return fail("another application holds the selection");
      return std::nullopt;
    }
    const Owned* owned = owned_for(read.selection);
    if (owner != m_window || !owned->content) return std::nullopt;
    if (auto text = text_of(*owned->content)) return ClipboardContent::of_text(std::move(*text));
    return no_text(read.selection);
  }

  std::array<Atom, 2> text_targets() const { return {m_atoms.utf8_string, XA_STRING}; }

  void ask(PendingRead& read, Atom target) {
    read.target = target;
    read.incremental = false;
    read.got = {};
    read.deadline = Clock::now() + kOwnerAnswerTime;
    XDeleteProperty(m_display, m_window, m_atoms.property);
    XConvertSelection(m_display, read.selection, target, m_atoms.property, m_window, CurrentTime);
  }

  void complete_front(Result<ClipboardContent> result) {
    m_reads.front().answer->set_value(std::move(result));
    m_reads.pop_front();
  }

  void finish_read(Result<ClipboardContent> result) {
    complete_front(std::move(result));
    start_reads();
  }

  Result<ClipboardContent> no_text(Atom selection) const {
    if (selection == m_atoms.clipboard) return fail("the clipboard holds no text");
    return fail("no text is selected");
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (m_reads.empty()) return;
    PendingRead& read = m_reads.front();
    // A late answer to a request given up on is not this one's.
    if (read.incremental || event.selection != read.selection || event.target != read.target) return;
    if (event.property == None) return on_text_answer(read, std::nullopt);
    Answer answer;
    if (!take_property(m_window, m_atoms.property, answer))
      return finish_read(fail("cannot read the clipboard"));
    if (answer.type == m_atoms.incr) {
      // Deleting the property (done by the read) asks the owner for the first chunk.
      read.incremental = true;
      read.deadline = Clock::now() + kOwnerAnswerTime;
      return;
    }
    on_text_answer(read, std::move(answer));
  }

  static std::vector<long> longs_of(const Answer& answer) {
    std::vector<long> items(answer.format == 32 ? answer.data.size() / sizeof(long) : 0);
    if (!items.empty()) std::memcpy(items.data(), answer.data.data(), items.size() * sizeof(long));
    return items;
  }

  // Reads and deletes a property of one of our windows.
  bool take_property(Window window, Atom property, Answer& answer) {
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

  void on_property_notify(const XPropertyEvent& event) {
    if (event.window == m_window) {
      if (event.atom != m_atoms.property || event.state != PropertyNewValue) return;
      if (m_reads.empty() || !m_reads.front().incremental) return;
      PendingRead& read = m_reads.front();
      Answer chunk;
      if (!take_property(m_window, m_atoms.property, chunk))
        return finish_read(fail("cannot read the clipboard"));
      if (read.got.type == None) {
        read.got.type = chunk.type;
        read.got.format = chunk.format;
      }
      if (!chunk.data.empty()) {
        read.deadline = Clock::now() + kOwnerAnswerTime;
        read.got.data += chunk.data;
        return;
      }
      read.incremental = false;
      return on_text_answer(read, std::move(read.got));
    }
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

  // The owner's whole answer to the text read under way; none when it refused.
  void on_text_answer(PendingRead& read, std::optional<Answer> answer) {
    if (answer) return finish_read(text_from(read.selection, *answer));
    if (++read.text_index < text_targets().size()) return ask(read, text_targets()[read.text_index]);
    finish_read(no_text(read.selection));
  }

  // An owner may answer with data of another type: that is not text.
  Result<ClipboardContent> text_from(Atom selection, const Answer& answer) const {
    if (answer.type == XA_STRING) return ClipboardContent::of_text(latin1_to_utf8(answer.data));
    if (answer.type == m_atoms.utf8_string || answer.type == m_atoms.text_plain_utf8)
      return ClipboardContent::of_text(answer.data);
    return no_text(selection);
  }

  std::string atom_name(Atom atom) {
    char* name = atom == None ? nullptr : XGetAtomName(m_display, atom);
    if (!name) return {};
    std::string text(name);
    XFree(name);
    return text;
  }

  // --- saving another program's clipboard whole

  // A caller wants the clipboard's content now: ours, or the save of its
  // owner's made ahead, or one begun now; in time, or what came by then.
  void wait_for_save(const Waiter& waiter) {
    const Window owner = XGetSelectionOwner(m_display, m_atoms.clipboard);
    // Whatever told of an owner change before that answer has been queued by now.
    handle_queued_events();
    if (owner == None) return waiter->set_value(fail("the clipboard is empty"));
    if (owner == m_window) {
      if (m_clipboard.content) return waiter->set_value(*m_clipboard.content);
      return waiter->set_value(fail("the clipboard is empty"));
    }
    const auto by = Clock::now() + kSaveWait;
    if (!m_save || m_save->stale || m_save->owner != owner) begin_save(owner, by);
    if (m_save->result) return waiter->set_value(*m_save->result);
    m_save->deadline = std::min(m_save->deadline, by);
    m_save->waiters.push_back(waiter);
  }

  // Told to keep the content, or the owner has changed meanwhile.
  void save_ahead() {
    const Window owner = XGetSelectionOwner(m_display, m_atoms.clipboard);
    if (owner == None || owner == m_window) {
      if (m_save && m_save->waiters.empty()) drop_save();
      return;
    }
    if (m_save && !m_save->stale && m_save->owner == owner) return;
    begin_save(owner, Clock::now() + kSaveAheadTime);
  }

  void on_owner_change() {
    if (!m_save) {
      if (m_keeping) save_ahead();
      return;
    }
    m_save->stale = true;
    if (m_save->waiters.empty()) {
      if (m_keeping) {
        save_ahead();
      } else {
        drop_save();
      }
      return;
    }
    // Those waiting get what the clipboard holds now, within their own time.
    std::vector<Waiter> waiters = std::move(m_save->waiters);
    const auto deadline = m_save->deadline;
    drop_save();
    const Window owner = XGetSelectionOwner(m_display, m_atoms.clipboard);
    if (owner == None || owner == m_window) {
      Result<ClipboardContent> now = fail("the clipboard is empty");
      if (owner == m_window && m_clipboard.content) now = *m_clipboard.content;
      for (const Waiter& waiter : waiters) waiter->set_value(now);
      return;
    }
    begin_save(owner, deadline);
    m_save->waiters = std::move(waiters);
  }

  // Replaces any save under way.
  void begin_save(Window owner, Clock::time_point deadline) {
    std::vector<Waiter> waiters;
    if (m_save) waiters = std::move(m_save->waiters);
    drop_save();
    m_save.emplace();
    m_save->owner = owner;
    m_save->deadline = deadline;
    m_save->waiters = std::move(waiters);
    m_save->window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(m_display, m_save->window, PropertyChangeMask);
    XConvertSelection(m_display, m_atoms.clipboard, m_atoms.targets, m_atoms.property, m_save->window,
                      CurrentTime);
  }

  void drop_save() {
    if (!m_save) return;
    retire(*m_save);
    m_save.reset();
  }

  // A save's window outlives it while answers are still on their way to it:
  // an owner whose transfer found its window gone could fail (xclip ends, and
  // the user's clipboard with it). They are taken, to their end, and dropped.
  void retire(ContentSave& save) {
    if (save.window == None) return;
    Retired retired{save.window, {}, {}, Clock::now() + kTransferIdleTime};
    if (!save.save) retired.awaited.emplace(m_atoms.property, m_atoms.targets);
    for (const Fetch& fetch : save.fetches) {
      if (fetch.done) continue;
      if (fetch.incremental) {
        retired.incremental.insert(fetch.property);
      } else {
        retired.awaited.emplace(fetch.property, fetch.target);
      }
    }
    save.window = None;
    if (retired.awaited.empty() && retired.incremental.empty()) {
      XDestroyWindow(m_display, retired.window);
    } else {
      m_retired.push_back(std::move(retired));
    }
  }

  Retired* retired_for(Window window) {
    for (Retired& retired : m_retired)
      if (retired.window == window) return &retired;
    return nullptr;
  }

  void on_retired_answer(Retired& retired, const XSelectionEvent& event) {
    if (event.property == None) {
      // A refusal names no property: the target tells which request it ends.
      std::erase_if(retired.awaited, [&](const auto& asked) { return asked.second == event.target; });
    } else {
      retired.awaited.erase(event.property);
      Answer answer;
      if (take_property(retired.window, event.property, answer) && answer.type == m_atoms.incr)
        retired.incremental.insert(event.property);
    }
    retired.deadline = Clock::now() + kTransferIdleTime;
    end_retired_when_done(retired);
  }

  void on_retired_chunk(Retired& retired, Atom property) {
    if (!retired.incremental.contains(property)) return;
    Answer chunk;
    if (!take_property(retired.window, property, chunk) || chunk.data.empty())
      retired.incremental.erase(property);
    retired.deadline = Clock::now() + kTransferIdleTime;
    end_retired_when_done(retired);
  }

  void end_retired_when_done(Retired& retired) {
    if (!retired.awaited.empty() || !retired.incremental.empty()) return;
    XDestroyWindow(m_display, retired.window);
    const Window window = retired.window;
    m_retired.remove_if([&](const Retired& r) { return r.window == window; });
  }

  static void answer_waiters(ContentSave& save, const Result<ClipboardContent>& result) {
    for (const Waiter& waiter : save.waiters) waiter->set_value(result);
    save.waiters.clear();
  }

  // The property each target of a save is answered into, made as needed.
  Atom save_property(std::size_t slot) {
    while (m_save_properties.size() <= slot) {
      const std::string name = fmt::format("VELMORA_SAVE_{}", m_save_properties.size());
      m_save_properties.push_back(XInternAtom(m_display, name.c_str(), False));
    }
    return m_save_properties[slot];
  }

  Fetch* fetch_for(Atom property) {
    for (Fetch& fetch : m_save->fetches)
      if (fetch.property == property) return &fetch;
    return nullptr;
  }

  void on_save_notify(const XSelectionEvent& event) {
    ContentSave& save = *m_save;
    if (save.result || event.selection != m_atoms.clipboard) return;
    if (!save.save) {
      if (event.target != m_atoms.targets) return;
      Answer list;
      if (event.property == None || !take_property(save.window, m_atoms.property, list) ||
          list.type != XA_ATOM || list.format != 32) {
        // No list of targets: its text is all there is to keep.
        return ask_all(save, {"UTF8_STRING", "STRING"});
      }
      save.listed = true;
      return ask_all(save, offered_names(list));
    }
    Fetch* fetch = nullptr;
    if (event.property != None) {
      fetch = fetch_for(event.property);
    } else {
      // A refusal names no property: the target tells which one.
      for (Fetch& candidate : save.fetches)
        if (!candidate.done && !candidate.incremental && candidate.target == event.target) fetch = &candidate;
    }
    if (!fetch || fetch->done || fetch->incremental) return;
    if (event.property == None) return fetch_done(*fetch, std::nullopt);
    Answer answer;
    if (!take_property(save.window, fetch->property, answer)) return fetch_done(*fetch, std::nullopt);
    if (answer.type == m_atoms.incr) {
      // Deleting the property (done above) asks the owner for the first chunk.
      fetch->incremental = true;
      fetch->last_chunk = Clock::now();
      // The size it announces is a lower bound.
      const std::vector<long> announced = longs_of(answer);
      if (!announced.empty() && announced[0] > 0)
        save.save->receiving(fetch->index, static_cast<std::size_t>(announced[0]));
      return;
    }
    fetch_done(*fetch, std::move(answer));
  }

  void on_save_chunk(Atom property) {
    ContentSave& save = *m_save;
    if (save.result || !save.save) return;
    Fetch* fetch = fetch_for(property);
    if (!fetch || !fetch->incremental || fetch->done) return;
    Answer chunk;
    if (!take_property(save.window, property, chunk)) return fetch_done(*fetch, std::nullopt);
    fetch->last_chunk = Clock::now();
    if (fetch->got.type == None) {
      fetch->got.type = chunk.type;
      fetch->got.format = chunk.format;
    }
    if (chunk.data.empty()) {
      fetch->incremental = false;
      return fetch_done(*fetch, std::move(fetch->got));
    }
    // Once it is not wanted (too large) its chunks are still taken, so the
    // owner can end the transfer, but not kept.
    if (!save.save->wanted(fetch->index)) {
      fetch->got.data = {};
      return;
    }
    fetch->got.data += chunk.data;
    save.save->receiving(fetch->index, fetch->got.data.size());
  }

  std::vector<std::string> offered_names(const Answer& list) {
    std::vector<Atom> atoms;
    for (long atom : longs_of(list))
      if (atom != None) atoms.push_back(static_cast<Atom>(atom));
    std::vector<char*> names(atoms.size(), nullptr);
    // An atom the server does not know leaves its name null.
    if (!names.empty()) XGetAtomNames(m_display, atoms.data(), static_cast<int>(names.size()), names.data());
    std::vector<std::string> offered;
    for (char* name : names) {
      offered.emplace_back(name ? name : "");
      if (name) XFree(name);
    }
    return offered;
  }

  // Asks for every target of `offered` at once, text first.
  void ask_all(ContentSave& save, std::vector<std::string> offered) {
    save.save.emplace(std::move(offered), m_save_limit);
    const auto& to_ask = save.save->to_ask();
    std::vector<char*> names;
    for (std::size_t index : to_ask) names.push_back(const_cast<char*>(save.save->name(index).c_str()));
    std::vector<Atom> targets(names.size());
    if (!names.empty() &&
        !XInternAtoms(m_display, names.data(), static_cast<int>(names.size()), False, targets.data()))
      return end_save(save);
    for (std::size_t slot = 0; slot < to_ask.size(); ++slot) {
      const Atom property = save_property(slot);
      save.fetches.push_back(Fetch{to_ask[slot], targets[slot], property});
      XConvertSelection(m_display, m_atoms.clipboard, targets[slot], property, save.window, CurrentTime);
    }
    if (save.save->complete()) end_save(save);
  }

  void fetch_done(Fetch& fetch, std::optional<Answer> answer) {
    fetch.done = true;
    ContentSave& save = *m_save;
    std::optional<ClipboardTarget> target;
    if (answer)
      target = ClipboardTarget{"", atom_name(answer->type), answer->format, std::move(answer->data)};
    save.save->answered(fetch.index, std::move(target));
    if (save.save->complete()) end_save(save);
  }

  // Whether a wanted target is still arriving, chunk after chunk.
  static bool transfer_flowing(const ContentSave& save, Clock::time_point now) {
    return save.save && std::any_of(save.fetches.begin(), save.fetches.end(), [&](const Fetch& fetch) {
             return fetch.incremental && !fetch.done && save.save->wanted(fetch.index) &&
                    now - fetch.last_chunk < kOwnerAnswerTime;
           });
  }

  // The save is complete, or its time is up: what it holds is the answer.
  void end_save(ContentSave& save) {
    std::optional<ClipboardContent> content;
    if (save.save) {
      const bool too_large = save.save->too_large();
      auto outcome = save.save->finish();
      if (too_large)
        log_info("the clipboard holds more than {} MiB: its text alone is kept", m_save_limit >> 20);
      if (!outcome.not_saved.empty())
        log_warn("the clipboard's {} could not be saved in time", fmt::join(outcome.not_saved, ", "));
      content = std::move(outcome.content);
      // An owner that lists no targets is given its text back as every kind of text.
      if (content && !save.listed) content = ClipboardContent::of_text(text_of(*content).value_or(""));
    } else {
      log_warn("the clipboard's owner did not tell its targets in time: nothing of it was saved");
    }
    save.result = content ? Result<ClipboardContent>(std::move(*content))
                          : Result<ClipboardContent>(fail("the clipboard holds nothing that can be saved"));
    retire(save);
    save.fetches.clear();
    save.save.reset();
    answer_waiters(save, *save.result);
    // Kept only while it is wanted ahead of a paste.
    if (!m_keeping) m_save.reset();
  }

  // --- serving our content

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
    const std::shared_ptr<const ClipboardContent>& content = owned->content;
    const Atom target = request.target;
    if (target == m_atoms.targets) {
      std::vector<Atom> offered{m_atoms.targets, m_atoms.timestamp};
      if (content->targets.empty()) {
        offered.insert(offered.end(),
                       {m_atoms.utf8_string, m_atoms.text_plain_utf8, m_atoms.text, XA_STRING});
      } else {
        for (const auto& [name, type] : owned->target_atoms) offered.push_back(name);
      }
      XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()),
                      static_cast<int>(offered.size()));
      return true;
    }
    if (target == m_atoms.timestamp) {
      const long time = static_cast<long>(owned->since);
      XChangeProperty(m_display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> data;
    if (!content->targets.empty()) {
      const auto& atoms = owned->target_atoms;
      auto it = std::find_if(atoms.begin(), atoms.end(), [&](const auto& a) { return a.first == target; });
      if (it == atoms.end()) return false;
      const ClipboardTarget& saved = content->targets[static_cast<std::size_t>(it - atoms.begin())];
      type = it->second;
      format = saved.format;
      data = std::shared_ptr<const std::string>(content, &saved.data);
    } else if (target == m_atoms.utf8_string || target == m_atoms.text) {
      type = m_atoms.utf8_string;
      data = std::shared_ptr<const std::string>(content, &content->text);
    } else if (target == m_atoms.text_plain_utf8) {
      type = target;
      data = std::shared_ptr<const std::string>(content, &content->text);
    } else if (target == XA_STRING) {
      type = XA_STRING;
      data = std::make_shared<const std::string>(utf8_to_latin1(content->text));
    } else {
      return false;
    }
    const std::size_t unit = item_size(format);
    if (data->size() <= m_chunk) {
      XChangeProperty(m_display, request.requestor, property, type, format, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size() / unit));
      ++m_fetches;
      return true;
    }
    // Too large for one request: hand it over in chunks as the paster deletes each one.
    XSelectInput(m_display, request.requestor, PropertyChangeMask);
    const long size = static_cast<long>(data->size());
    XChangeProperty(m_display, request.requestor, property, m_atoms.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    m_transfers.push_back(Transfer{request.requestor, property, type, format, std::move(data), 0,
                                   Clock::now() + kTransferIdleTime});
    return true;
  }

  void continue_transfer(Window window, Atom property) {
    auto it = std::find_if(m_transfers.begin(), m_transfers.end(), [&](const Transfer& t) {
      return t.requestor == window && t.property == property;
    });
    if (it == m_transfers.end()) return;
    const std::size_t unit = item_size(it->format);
    const std::size_t length = std::min(m_chunk / unit * unit, it->data->size() - it->offset);
    XChangeProperty(m_display, window, property, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(length / unit));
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
    if (m_save && !m_save->result && now > m_save->deadline &&
        !(now < m_save->deadline + kFlowingTransferGrace && transfer_flowing(*m_save, now)))
      end_save(*m_save);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
      if (now <= it->deadline) {
        ++it;
        continue;
      }
      XDestroyWindow(m_display, it->window);
      it = m_retired.erase(it);
    }
    m_transfers.remove_if([&](const Transfer& t) { return now > t.deadline; });
  }

  std::unique_ptr<X11Connection> m_connection;
  Display* m_display;
  const std::size_t m_save_limit;
  Atoms m_atoms{};
  Window m_window = 0;
  std::size_t m_chunk = 64 * 1024;
  // XFixes tells when the clipboard changes hands.
  bool m_owner_changes = false;
  int m_xfixes_event_base = 0;

  Owned m_clipboard;
  Owned m_primary;
  std::atomic<std::uint64_t> m_fetches{0};

  // The clipboard thread only, while it runs.
  std::deque<PendingRead> m_reads;
  std::list<Transfer> m_transfers;
  // The save of another owner's clipboard, under way or ended; one at a time.
  std::optional<ContentSave> m_save;
  std::vector<Atom> m_save_properties;
  std::list<Retired> m_retired;
  bool m_keeping = false;
  bool m_connection_lost = false;

  std::unique_ptr<ServiceThread> m_service;  // last: stopped first
};

}  // namespace

Result<std::unique_ptr<TextClipboard>> make_x11_clipboard(std::size_t save_limit) {
  return X11Clipboard::create(save_limit);
}

}  // namespace velmora
