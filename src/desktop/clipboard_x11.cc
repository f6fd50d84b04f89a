// The CLIPBOARD and PRIMARY selections through an owner of our own: a private
// connection and an unmapped window served by a service thread, which answers
// the X server and carries out every call, so no toolkit main loop is needed.
// On X11 the owner serves its data whenever a program pastes, so the thread
// keeps serving after a place call returns, for as long as we own the selection.
// Data too large for one request travels in chunks (INCR), both ways.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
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
#include <memory>
#include <optional>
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
// Saving every target of an owner ends after this long; the text is kept then.
constexpr auto kSaveTime = 3000ms;
// Bounds a caller's wait even if the clipboard thread were stuck.
constexpr auto kCallTime = 5000ms;
constexpr auto kContentCallTime = kSaveTime + kCallTime;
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
    if (m_connection_lost) {
      // Closing a broken connection would call Xlib's fatal handler.
      (void)m_connection.release();
      return;
    }
    if (m_window) XDestroyWindow(m_display, m_window);
  }

  Result<std::string> read_text() override { return text_read(m_atoms.clipboard, std::nullopt); }
  Result<std::string> read_selection() override { return text_read(XA_PRIMARY, std::nullopt); }
  Result<std::string> read_selection_of(const WindowOwner& app) override {
    return text_read(XA_PRIMARY, app);
  }
  Result<ClipboardContent> read_content() override {
    return read(m_atoms.clipboard, std::nullopt, /*whole=*/true);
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

  // What a read asks the owner for now.
  enum class Asking {
    Text,     // UTF8_STRING, else STRING
    Targets,  // the list of targets, to save each of them
    Saved,    // one of those
  };

  // An owner's answer to one request.
  struct Answer {
    Atom type = None;
    int format = 8;
    std::string data;
  };

  struct PendingRead {
    std::shared_ptr<std::promise<Result<ClipboardContent>>> answer;
    Atom selection = None;
    // Read only when an application of this owner holds the selection.
    std::optional<WindowOwner> only_of;
    // Every target, not the text alone.
    bool whole = false;
    Asking asking = Asking::Text;
    std::size_t text_index = 0;
    std::optional<ClipboardSave> save;
    std::vector<Atom> offered;  // the save's targets
    Clock::time_point save_deadline{};
    // The request under way.
    Atom target = None;
    bool incremental = false;
    // An incremental answer too large to keep: taken to its end, not kept.
    bool dropping = false;
    Answer got;
    Clock::time_point deadline{};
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
    VELMORA_ASSIGN_OR_RETURN(auto content, read(selection, std::move(only_of), /*whole=*/false));
    return std::move(content.text);
  }

  Result<ClipboardContent> read(Atom selection, std::optional<WindowOwner> only_of, bool whole) {
    auto read = std::make_shared<std::promise<Result<ClipboardContent>>>();
    auto answer = read->get_future();
    // Answered when the owner has sent the data, not when the task has run.
    m_service->post([this, read, selection, only_of, whole] {
      if (m_connection_lost) return read->set_value(fail("the clipboard is closed"));
      PendingRead pending;
      pending.answer = read;
      pending.selection = selection;
      pending.only_of = only_of;
      pending.whole = whole;
      m_reads.push_back(std::move(pending));
      if (m_reads.size() == 1) start_reads();
    });
    if (answer.wait_for(whole ? kContentCallTime : kCallTime) != std::future_status::ready)
      return fail("the clipboard did not answer");
    try {
      return answer.get();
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
      m_transfers.clear();
      disown(m_clipboard);
      disown(m_primary);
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
  // for the first one that does.
  void start_reads() {
    while (!m_reads.empty()) {
      PendingRead& read = m_reads.front();
      if (auto answered = answer_here(read)) {
        complete_front(std::move(*answered));
        continue;
      }
      if (read.whole) {
        read.asking = Asking::Targets;
        read.save_deadline = Clock::now() + kSaveTime;
        ask(read, m_atoms.targets);
      } else {
        ask(read, text_targets()[0]);
      }
      return;
    }
  }

  // The answer when no owner needs asking: our own content, or a refusal.
  std::optional<Result<ClipboardContent>> answer_here(const PendingRead& read) {
    const Window owner = XGetSelectionOwner(m_display, read.selection);
    if (owner == None) return read.whole ? fail("the clipboard is empty") : no_text(read);
    if (read.only_of) {
      if (owner == m_window || !same_application(*read.only_of, x11_window_owner(m_display, owner)))
        return fail("another application holds the selection");
      return std::nullopt;
    }
    const Owned* owned = owned_for(read.selection);
    if (owner != m_window || !owned->content) return std::nullopt;
    if (read.whole) return *owned->content;
    if (auto text = text_of(*owned->content)) return ClipboardContent::of_text(std::move(*text));
    return no_text(read);
  }

  std::array<Atom, 2> text_targets() const { return {m_atoms.utf8_string, XA_STRING}; }

  void ask(PendingRead& read, Atom target) {
    read.target = target;
    read.incremental = false;
    read.dropping = false;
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

  Result<ClipboardContent> no_text(const PendingRead& read) const {
    if (read.selection == m_atoms.clipboard) return fail("the clipboard holds no text");
    return fail("no text is selected");
  }

  void on_selection_notify(const XSelectionEvent& event) {
    if (m_reads.empty()) return;
    PendingRead& read = m_reads.front();
    // A late answer to a request given up on is not this one's.
    if (read.incremental || event.selection != read.selection || event.target != read.target) return;
    if (event.property == None) return on_answer(read, std::nullopt);
    Answer answer;
    if (!take_property(answer)) return finish_read(fail("cannot read the clipboard"));
    if (answer.type == m_atoms.incr) {
      // Deleting the property (done by the read) asks the owner for the first chunk.
      read.incremental = true;
      read.deadline = Clock::now() + kOwnerAnswerTime;
      // The size it announces is a lower bound.
      const std::vector<long> announced = longs_of(answer);
      if (read.asking == Asking::Saved && !announced.empty() && announced[0] > 0 &&
          !read.save->fits(static_cast<std::size_t>(announced[0])))
        read.dropping = true;
      return;
    }
    on_answer(read, std::move(answer));
  }

  static std::vector<long> longs_of(const Answer& answer) {
    std::vector<long> items(answer.format == 32 ? answer.data.size() / sizeof(long) : 0);
    if (!items.empty()) std::memcpy(items.data(), answer.data.data(), items.size() * sizeof(long));
    return items;
  }

  // Reads and deletes our property.
  bool take_property(Answer& answer) {
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* bytes = nullptr;
    if (XGetWindowProperty(m_display, m_window, m_atoms.property, 0, LONG_MAX / 4, True, AnyPropertyType,
                           &answer.type, &format, &count, &remaining, &bytes) != Success)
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
      if (!take_property(chunk)) return finish_read(fail("cannot read the clipboard"));
      if (read.got.type == None) {
        read.got.type = chunk.type;
        read.got.format = chunk.format;
      }
      if (!chunk.data.empty()) {
        read.deadline = Clock::now() + kOwnerAnswerTime;
        if (read.dropping) return;
        if (read.asking == Asking::Saved && !read.save->fits(read.got.data.size() + chunk.data.size())) {
          read.dropping = true;
          read.got.data = {};
          return;
        }
        read.got.data += chunk.data;
        return;
      }
      read.incremental = false;
      if (read.dropping) {
        read.save->exceeded();
        return save_next(read);
      }
      return on_answer(read, std::move(read.got));
    }
    if (event.state == PropertyDelete) continue_transfer(event.window, event.atom);
  }

  // The owner's whole answer to the request under way; none when it refused.
  void on_answer(PendingRead& read, std::optional<Answer> answer) {
    switch (read.asking) {
      case Asking::Text:
        if (answer) return finish_read(text_from(read, *answer));
        if (++read.text_index < text_targets().size()) return ask(read, text_targets()[read.text_index]);
        return finish_read(no_text(read));
      case Asking::Targets:
        if (!answer || answer->type != XA_ATOM || answer->format != 32) return save_text_only(read);
        start_save(read, *answer);
        read.asking = Asking::Saved;
        return save_next(read);
      case Asking::Saved: {
        std::optional<ClipboardTarget> target;
        if (answer)
          target = ClipboardTarget{"", atom_name(answer->type), answer->format, std::move(answer->data)};
        read.save->answered(std::move(target));
        return save_next(read);
      }
    }
  }

  // An owner may answer with data of another type: that is not text.
  Result<ClipboardContent> text_from(const PendingRead& read, const Answer& answer) const {
    if (answer.type == XA_STRING) return ClipboardContent::of_text(latin1_to_utf8(answer.data));
    if (answer.type == m_atoms.utf8_string || answer.type == m_atoms.text_plain_utf8)
      return ClipboardContent::of_text(answer.data);
    return no_text(read);
  }

  void start_save(PendingRead& read, const Answer& list) {
    for (long atom : longs_of(list))
      if (atom != None) read.offered.push_back(static_cast<Atom>(atom));
    std::vector<char*> names(read.offered.size(), nullptr);
    // An atom the server does not know leaves its name null.
    if (!names.empty())
      XGetAtomNames(m_display, read.offered.data(), static_cast<int>(names.size()), names.data());
    std::vector<std::string> offered;
    for (char* name : names) {
      offered.emplace_back(name ? name : "");
      if (name) XFree(name);
    }
    read.save.emplace(std::move(offered), m_save_limit);
  }

  std::string atom_name(Atom atom) {
    char* name = atom == None ? nullptr : XGetAtomName(m_display, atom);
    if (!name) return {};
    std::string text(name);
    XFree(name);
    return text;
  }

  // Asks for the next target to save, or answers the read with the saved ones.
  void save_next(PendingRead& read) {
    ClipboardSave& save = *read.save;
    if (save.too_large()) return save_text_only(read);
    if (auto next = save.next()) {
      // Out of time, the answer under way is awaited but nothing more asked for.
      if (Clock::now() > read.save_deadline) return save_text_only(read);
      return ask(read, read.offered[*next]);
    }
    auto targets = save.take_targets();
    if (targets.empty()) return save_text_only(read);
    finish_read(ClipboardContent{std::move(targets), {}});
  }

  // The owner lists no targets, they are too large to keep together, or it is slow to serve them.
  void save_text_only(PendingRead& read) {
    read.asking = Asking::Text;
    read.save.reset();
    read.offered.clear();
    read.text_index = 0;
    ask(read, text_targets()[0]);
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
    if (!m_reads.empty()) {
      PendingRead& read = m_reads.front();
      const bool late = read.deadline != Clock::time_point{} && now > read.deadline;
      if (late && read.asking == Asking::Saved) {
        // An owner slow to serve some target still gets asked for its text.
        save_text_only(read);
      } else if (late) {
        finish_read(fail("the clipboard owner did not answer"));
      }
    }
    m_transfers.remove_if([&](const Transfer& t) { return now > t.deadline; });
  }

  std::unique_ptr<X11Connection> m_connection;
  Display* m_display;
  const std::size_t m_save_limit;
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

Result<std::unique_ptr<TextClipboard>> make_x11_clipboard(std::size_t save_limit) {
  return X11Clipboard::create(save_limit);
}

}  // namespace velmora
