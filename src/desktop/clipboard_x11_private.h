// The CLIPBOARD and PRIMARY selections through an owner of our own: a private
// connection and an unmapped window served by a service thread, which answers
// the X server and carries out every call, so no toolkit main loop is needed.
// On X11 the owner serves its data whenever a program pastes, so the thread
// keeps serving after a place call returns, for as long as we own the selection.
// Data too large for one request travels in chunks (INCR), both ways.
// While told to keep the content, the thread saves another owner's clipboard
// as soon as it is asked and again whenever XFixes tells that the owner
// changed, so a paste finds it saved already.
//
// One object in four files, one for each part of the selection protocol:
//   clipboard_x11.cc        the connection, the atoms, the thread and the
//                           event switch that hands each event to its part
//   clipboard_x11_read.cc   reading another owner's text
//   clipboard_x11_save.cc   saving another owner's clipboard whole
//   clipboard_x11_serve.cc  serving what we placed
// Only they include this header.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/service_thread.h"
#include "base/thread_context.h"
#include "desktop/clipboard_content.h"
#include "desktop/text_clipboard.h"
#include "desktop/window_owner.h"
#include "desktop/x11_connection.h"

namespace velmora {

// The public calls run on any thread: each hands its work to the clipboard
// thread (velmora-clip, m_clip) and waits a bounded time for the answer, or
// reads what any thread may. So do text_read, call, place and empty, which
// hand it over; start() runs before that thread exists; every other member
// function runs on it alone, and the destructor once it has ended.
class X11Clipboard final : public TextClipboard {
 public:
  static Result<std::unique_ptr<TextClipboard>> create(std::size_t save_limit);
  ~X11Clipboard() override;

  // clipboard_x11_read.cc
  Result<std::string> read_text() override;
  Result<std::string> read_selection() override;
  Result<std::string> read_selection_of(const WindowOwner& app) override;

  // clipboard_x11_save.cc
  Result<ClipboardContent> read_content() override;
  void keep_content(bool keep) override;
  Result<void> hand_to_clipboard_manager(std::chrono::milliseconds within) override;

  // clipboard_x11_serve.cc
  Result<void> place_text(const std::string& text) override;
  Result<void> place_selection(const std::string& text) override;
  Result<void> place_content(ClipboardContent content) override;
  Result<void> empty() override;
  Result<void> empty_selection() override;
  bool holds_placed_text() override;
  bool holds_placed_selection() override;
  std::uint64_t placed_text_fetches_by(const WindowOwner& app) override;

 private:
  using Clock = std::chrono::steady_clock;

  // A slow or hung owner must not hold a dictation up for long.
  static constexpr std::chrono::milliseconds kOwnerAnswerTime{1000};
  // Bounds a caller's wait even if the clipboard thread were stuck.
  static constexpr std::chrono::milliseconds kCallTime{5000};
  // A paster that stops taking chunks of a large text is given up on.
  static constexpr std::chrono::milliseconds kTransferIdleTime{5000};

  struct Atoms {
    Atom clipboard, utf8_string, targets, timestamp, incr, text, text_plain_utf8, multiple, property,
        time_probe, clipboard_manager, save_targets, handover;
  };

  // What we serve for one selection.
  struct Owned {
    // Set before the clipboard thread starts.
    Atom selection = None;
    // The clipboard thread (velmora-clip) alone. Shared with the transfers
    // under way, which may outlive it.
    std::shared_ptr<const ClipboardContent> content;
    // The name and the type of each of its targets; velmora-clip alone.
    std::vector<std::pair<Atom, Atom>> target_atoms;
    Time since = CurrentTime;  // velmora-clip alone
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
    // Spelled out: clang cannot use the member initializers below for an
    // implicit one while the enclosing class is still being defined.
    ContentSave() {}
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

  // Our clipboard on its way to the clipboard manager, which answers once it
  // has fetched every target from us.
  struct Handover {
    std::shared_ptr<std::promise<Result<void>>> handed;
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
    WindowOwner fetcher;  // of the requestor
  };

  // Who has fetched what we placed last, and how often.
  struct Fetcher {
    WindowOwner owner;
    std::uint64_t fetches = 0;
  };

  X11Clipboard(std::unique_ptr<X11Connection> connection, std::size_t save_limit);

  // --- clipboard_x11.cc: the connection and the event switch
  Result<void> start();
  // Runs `body` on the clipboard thread, unless the connection is lost.
  Result<void> call(std::function<Result<void>()> body);
  // The rest on velmora-clip alone.
  void watch_connection() REQUIRES(m_clip);
  void handle_queued_events() REQUIRES(m_clip);
  void handle(XEvent& event) REQUIRES(m_clip);
  void on_property_notify(const XPropertyEvent& event) REQUIRES(m_clip);
  void expire(Clock::time_point now) REQUIRES(m_clip);
  Owned* owned_for(Atom selection) REQUIRES(m_clip);
  static void disown(Owned& owned);
  // Bytes per item of a property in the client's memory.
  static std::size_t item_size(int format);
  static std::vector<long> longs_of(const Answer& answer);
  bool take_property(Window window, Atom property, Answer& answer) REQUIRES(m_clip);
  std::string atom_name(Atom atom) REQUIRES(m_clip);

  // --- clipboard_x11_read.cc: reading another program's text
  Result<std::string> text_read(Atom selection, std::optional<WindowOwner> only_of);
  void start_reads() REQUIRES(m_clip);
  std::optional<Result<ClipboardContent>> answer_here(const PendingRead& read) REQUIRES(m_clip);
  std::array<Atom, 2> text_targets() const REQUIRES(m_clip);
  void ask(PendingRead& read, Atom target) REQUIRES(m_clip);
  void complete_front(Result<ClipboardContent> result) REQUIRES(m_clip);
  void finish_read(Result<ClipboardContent> result) REQUIRES(m_clip);
  Result<ClipboardContent> no_text(Atom selection) const REQUIRES(m_clip);
  void on_read_notify(const XSelectionEvent& event) REQUIRES(m_clip);
  void on_read_chunk(const XPropertyEvent& event) REQUIRES(m_clip);
  void on_text_answer(PendingRead& read, std::optional<Answer> answer) REQUIRES(m_clip);
  Result<ClipboardContent> text_from(Atom selection, const Answer& answer) const REQUIRES(m_clip);
  void expire_read(Clock::time_point now) REQUIRES(m_clip);

  // --- clipboard_x11_save.cc: saving another program's clipboard whole
  void wait_for_save(const Waiter& waiter) REQUIRES(m_clip);
  void save_ahead() REQUIRES(m_clip);
  void on_owner_change() REQUIRES(m_clip);
  void begin_save(Window owner, Clock::time_point deadline) REQUIRES(m_clip);
  void drop_save() REQUIRES(m_clip);
  void retire(ContentSave& save) REQUIRES(m_clip);
  Retired* retired_for(Window window) REQUIRES(m_clip);
  void on_retired_answer(Retired& retired, const XSelectionEvent& event) REQUIRES(m_clip);
  void on_retired_chunk(Retired& retired, Atom property) REQUIRES(m_clip);
  void end_retired_when_done(Retired& retired) REQUIRES(m_clip);
  static void answer_waiters(ContentSave& save, const Result<ClipboardContent>& result);
  Atom save_property(std::size_t slot) REQUIRES(m_clip);
  Fetch* fetch_for(Atom property) REQUIRES(m_clip);
  void on_save_notify(const XSelectionEvent& event) REQUIRES(m_clip);
  void on_save_chunk(Atom property) REQUIRES(m_clip);
  std::vector<std::string> offered_names(const Answer& list) REQUIRES(m_clip);
  void ask_all(ContentSave& save, std::vector<std::string> offered) REQUIRES(m_clip);
  void fetch_done(Fetch& fetch, std::optional<Answer> answer) REQUIRES(m_clip);
  static bool transfer_flowing(const ContentSave& save, Clock::time_point now);
  void end_save(ContentSave& save) REQUIRES(m_clip);
  void expire_save(Clock::time_point now) REQUIRES(m_clip);
  void begin_handover(std::shared_ptr<std::promise<Result<void>>> handed, Clock::time_point deadline)
      REQUIRES(m_clip);
  void on_handover_notify(const XSelectionEvent& event) REQUIRES(m_clip);
  void end_handover(Result<void> result) REQUIRES(m_clip);
  void expire_handover(Clock::time_point now) REQUIRES(m_clip);

  // --- clipboard_x11_serve.cc: serving our content
  Result<void> place(Owned& owned, ClipboardContent content);
  Result<void> empty(Owned& owned);
  Time server_time() REQUIRES(m_clip);
  void serve(const XSelectionRequestEvent& request) REQUIRES(m_clip);
  bool answer(const XSelectionRequestEvent& request, Atom property) REQUIRES(m_clip);
  bool answer_multiple(const XSelectionRequestEvent& request, Atom property) REQUIRES(m_clip);
  // The targets of the content we serve, beside TARGETS and TIMESTAMP.
  std::vector<Atom> content_targets(const Owned& owned) const REQUIRES(m_clip);
  void continue_transfer(Window window, Atom property) REQUIRES(m_clip);
  void count_fetch(const WindowOwner& fetcher);
  void expire_transfers(Clock::time_point now) REQUIRES(m_clip);

  // The connection is velmora-clip's alone once start() has handed it over.
  std::unique_ptr<X11Connection> m_connection;
  Display* m_display;
  // Set before the clipboard thread starts and never again: any thread.
  const std::size_t m_save_limit;
  Atoms m_atoms{};
  Window m_window = 0;
  std::size_t m_chunk = 64 * 1024;
  // XFixes tells when the clipboard changes hands.
  bool m_owner_changes = false;
  int m_xfixes_event_base = 0;

  // Each says which of its members any thread may read.
  Owned m_clipboard;
  Owned m_primary;
  // Any thread, under the lock; emptied whenever we place something.
  Mutex m_fetchers_mutex;
  std::vector<Fetcher> m_fetchers GUARDED_BY(m_fetchers_mutex);

  // The clipboard thread alone, while it runs (the destructor once it has ended).
  ThreadContext m_clip{m_service};
  std::deque<PendingRead> m_reads GUARDED_BY(m_clip);
  std::list<Transfer> m_transfers GUARDED_BY(m_clip);
  // The save of another owner's clipboard, under way or ended; one at a time.
  std::optional<ContentSave> m_save GUARDED_BY(m_clip);
  std::vector<Atom> m_save_properties GUARDED_BY(m_clip);
  std::list<Retired> m_retired GUARDED_BY(m_clip);
  std::optional<Handover> m_handover GUARDED_BY(m_clip);
  bool m_keeping GUARDED_BY(m_clip) = false;
  bool m_connection_lost GUARDED_BY(m_clip) = false;

  std::unique_ptr<ServiceThread> m_service;  // last: stopped first; any thread
};

}  // namespace velmora
