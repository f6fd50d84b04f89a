// Serving what we placed, to whoever pastes it: the list of targets, the
// time we took the selection, and the text in every form a client asks for,
// or each target of a saved clipboard as it was read. Data too large for one
// request goes in chunks as the paster deletes each one.
#include <algorithm>
#include <utility>

#include "desktop/clipboard_x11_private.h"
#include "desktop/x11_clients.h"

namespace velmora {

Result<void> X11Clipboard::place_text(const std::string& text) {
  return place(m_clipboard, ClipboardContent::of_text(text));
}

Result<void> X11Clipboard::place_selection(const std::string& text) {
  return place(m_primary, ClipboardContent::of_text(text));
}

Result<void> X11Clipboard::place_content(ClipboardContent content) {
  return place(m_clipboard, std::move(content));
}

Result<void> X11Clipboard::empty() { return empty(m_clipboard); }

Result<void> X11Clipboard::empty_selection() { return empty(m_primary); }

bool X11Clipboard::holds_placed_text() { return m_clipboard.owned; }

bool X11Clipboard::holds_placed_selection() { return m_primary.owned; }

// Sums the counts of every recorded requestor that `fetched_by` matches to `app`; counts are
// cleared on each `place`, so the sum covers only the content placed last.
std::uint64_t X11Clipboard::placed_text_fetches_by(const WindowOwner& app) {
  MutexLock lock(m_fetchers_mutex);
  std::uint64_t fetches = 0;
  for (const Fetcher& fetcher : m_fetchers)
    if (fetched_by(app, fetcher.owner)) fetches += fetcher.fetches;
  return fetches;
}

// One fetch of what we placed, counted for the requestor's application.
void X11Clipboard::count_fetch(const WindowOwner& fetcher) {
  // The mutex guards `m_fetchers`, which `place` clears and `placed_text_fetches_by` reads.
  MutexLock lock(m_fetchers_mutex);
  auto it = std::find_if(m_fetchers.begin(), m_fetchers.end(), [&](const Fetcher& known) {
    // Requestors are told apart by client and pid, so two windows with both equal share one count.
    return known.owner.client == fetcher.client && known.owner.pid == fetcher.pid;
  });
  // A first fetch adds an entry at 0, which the next line raises to 1.
  if (it == m_fetchers.end()) it = m_fetchers.insert(m_fetchers.end(), Fetcher{fetcher, 0});
  ++it->fetches;
}

Result<void> X11Clipboard::place(Owned& owned, ClipboardContent content) {
  // Shared now: the body may still run after the wait has given up.
  auto shared = std::make_shared<const ClipboardContent>(std::move(content));
  return call([this, &owned, shared]() -> Result<void> {
    m_clip.assert_here("X11Clipboard::place");
    // Each target's name and type are interned together in one round trip: `names` alternates name
    // and type, so a content with targets A and B gives atoms [A, A-type, B, B-type], paired here
    // as (A, A-type) and (B, B-type) in the targets' order.
    std::vector<std::pair<Atom, Atom>> target_atoms;
    if (!shared->targets.empty()) {
      std::vector<char*> names;
      for (const ClipboardTarget& target : shared->targets) {
        names.push_back(const_cast<char*>(target.name.c_str()));
        names.push_back(const_cast<char*>(target.type.c_str()));
      }
      std::vector<Atom> atoms(names.size());
      // Failing before ownership is taken leaves what this selection held before untouched.
      if (!XInternAtoms(m_display, names.data(), static_cast<int>(names.size()), False, atoms.data()))
        return fail("cannot take the clipboard");
      for (std::size_t i = 0; i < atoms.size(); i += 2) target_atoms.emplace_back(atoms[i], atoms[i + 1]);
    }
    // A real server time, not CurrentTime: it is kept in `since` so that older requests can be
    // refused and TIMESTAMP can be answered.
    const Time time = server_time();
    XSetSelectionOwner(m_display, owned.selection, m_window, time);
    // The server ignores a claim whose time is older than the current owner's, so reading the
    // owner back is the only sign of success.
    if (XGetSelectionOwner(m_display, owned.selection) != m_window) return fail("cannot take the clipboard");
    owned.content = shared;
    owned.target_atoms = std::move(target_atoms);
    owned.since = time;
    owned.owned = true;
    // New content starts every application's fetch count from zero.
    MutexLock lock(m_fetchers_mutex);
    m_fetchers.clear();
    return success();
  });
}

Result<void> X11Clipboard::empty(Owned& owned) {
  return call([this, &owned]() -> Result<void> {
    m_clip.assert_here("X11Clipboard::empty");
    // `disown` runs even if the server still names another owner, so local state is cleared either
    // way.
    XSetSelectionOwner(m_display, owned.selection, None, server_time());
    disown(owned);
    if (XGetSelectionOwner(m_display, owned.selection) != None) return fail("cannot empty the clipboard");
    return success();
  });
}

// A server timestamp, from the PropertyNotify of an empty append.
Time X11Clipboard::server_time() {
  // Appending nothing leaves the property as it was, but the server still sends a PropertyNotify
  // that carries its current time.
  XChangeProperty(m_display, m_window, m_atoms.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent event;
  auto probe = [](Display*, XEvent* e, XPointer arg) -> Bool {
    const auto* atoms = reinterpret_cast<const Atoms*>(arg);
    return e->type == PropertyNotify && e->xproperty.atom == atoms->time_probe;
  };
  // Blocks until that event arrives; other events stay queued. The atoms reach the predicate
  // through `arg`, because a lambda passed as a plain function pointer cannot capture.
  XIfEvent(m_display, &event, probe, reinterpret_cast<XPointer>(&m_atoms));
  return event.xproperty.time;
}

void X11Clipboard::serve(const XSelectionRequestEvent& request) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = request.display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  // Obsolete clients name no property: the target then serves as one.
  const Atom property = request.property == None ? request.target : request.property;
  // The reply is always sent; `answer` writes the requestor's property first, so the data is in
  // place when the requestor is notified, and None tells it the request was refused.
  reply.xselection.property = answer(request, property) ? property : None;
  XSendEvent(m_display, request.requestor, False, NoEventMask, &reply);
}

bool X11Clipboard::answer(const XSelectionRequestEvent& request, Atom property) {
  const Owned* owned = owned_for(request.selection);
  if (!owned || !owned->content) return false;
  // A request made before we took the selection is refused: with `since` 5000, a request at 4000
  // gets None.
  if (request.time != CurrentTime && request.time < owned->since) return false;
  const std::shared_ptr<const ClipboardContent>& content = owned->content;
  const Atom target = request.target;
  if (target == m_atoms.targets) {
    // TARGETS lists TARGETS and TIMESTAMP first, then the content's own targets.
    std::vector<Atom> offered{m_atoms.targets, m_atoms.timestamp};
    const std::vector<Atom> of_content = content_targets(*owned);
    offered.insert(offered.end(), of_content.begin(), of_content.end());
    XChangeProperty(m_display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
    return true;
  }
  if (target == m_atoms.multiple) return answer_multiple(request, property);
  if (target == m_atoms.timestamp) {
    // Xlib takes 32-bit property data as an array of long, so the time is widened before it is
    // written.
    const long time = static_cast<long>(owned->since);
    XChangeProperty(m_display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&time), 1);
    return true;
  }
  Atom type = None;
  int format = 8;
  std::shared_ptr<const std::string> data;
  // A saved clipboard is served by position: `target_atoms` runs parallel to `content->targets`.
  // The aliasing shared_ptr points at one target's bytes but keeps the whole content alive, so a
  // chunked transfer survives a later `place`.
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
    // STRING gets a Latin-1 copy of the text, made once per request.
    data = std::make_shared<const std::string>(utf8_to_latin1(content->text));
  } else {
    return false;
  }
  // XChangeProperty counts items, not bytes, so the byte size is divided by the size of one item
  // of this format.
  const std::size_t unit = item_size(format);
  // Asked now, while the requestor's window surely exists.
  const WindowOwner fetcher = x11_window_owner(m_display, request.requestor);
  if (data->size() <= m_chunk) {
    XChangeProperty(m_display, request.requestor, property, type, format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data->data()),
                    static_cast<int>(data->size() / unit));
    count_fetch(fetcher);
    return true;
  }
  // Too large for one request: hand it over in chunks as the paster deletes each one.
  XSelectInput(m_display, request.requestor, PropertyChangeMask);
  const long size = static_cast<long>(data->size());
  // An INCR property holds the total size in bytes; the data follows from offset 0.
  XChangeProperty(m_display, request.requestor, property, m_atoms.incr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  m_transfers.push_back(Transfer{request.requestor, property, type, format, std::move(data), 0,
                                 Clock::now() + kTransferIdleTime, fetcher});
  return true;
}

// Several targets in one request (a clipboard manager saving ours): the
// requestor's property lists (target, property) pairs; each one we cannot
// serve has its property replaced by None.
bool X11Clipboard::answer_multiple(const XSelectionRequestEvent& request, Atom property) {
  Answer pairs;
  // The pair list must be 32-bit atoms; anything else refuses the whole request.
  if (!take_property(request.requestor, property, pairs) || pairs.format != 32) return false;
  std::vector<long> items = longs_of(pairs);
  // Pairs are read two at a time, so a trailing odd item is left as it is. A nested MULTIPLE is
  // refused rather than answered recursively.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    XSelectionRequestEvent single = request;
    single.target = static_cast<Atom>(items[i]);
    single.property = static_cast<Atom>(items[i + 1]);
    if (single.target == m_atoms.multiple || single.property == None || !answer(single, single.property))
      items[i + 1] = None;
  }
  // The list is written back with its own type, with refused pairs now naming None as their
  // property.
  XChangeProperty(m_display, request.requestor, property, pairs.type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
  return true;
}

std::vector<Atom> X11Clipboard::content_targets(const Owned& owned) const {
  // Plain text is offered as these four targets, the same ones `answer` serves from
  // `content->text`.
  if (owned.content->targets.empty())
    return {m_atoms.utf8_string, m_atoms.text_plain_utf8, m_atoms.text, XA_STRING};
  std::vector<Atom> names;
  for (const auto& [name, type] : owned.target_atoms) names.push_back(name);
  return names;
}

void X11Clipboard::continue_transfer(Window window, Atom property) {
  auto it = std::find_if(m_transfers.begin(), m_transfers.end(),
                         [&](const Transfer& t) { return t.requestor == window && t.property == property; });
  if (it == m_transfers.end()) return;
  const std::size_t unit = item_size(it->format);
  // Each chunk is at most `m_chunk` rounded down to whole items, and never more than what remains:
  // with `m_chunk` 1001 and 32-bit items, chunks are 1000 bytes. Once the offset reaches the end,
  // the length is 0 and an empty property is written.
  const std::size_t length = std::min(m_chunk / unit * unit, it->data->size() - it->offset);
  XChangeProperty(m_display, window, property, it->type, it->format, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                  static_cast<int>(length / unit));
  it->offset += length;
  it->deadline = Clock::now() + kTransferIdleTime;
  // A chunked fetch is counted only once its final empty chunk has been sent.
  if (length == 0) {
    // The empty chunk that ends the transfer has been sent.
    count_fetch(it->fetcher);
    XSelectInput(m_display, window, NoEventMask);
    m_transfers.erase(it);
  }
}

void X11Clipboard::expire_transfers(Clock::time_point now) {
  // A transfer whose requestor deleted no chunk within kTransferIdleTime of the last one is
  // dropped.
  m_transfers.remove_if([&](const Transfer& t) { return now > t.deadline; });
}

}  // namespace velmora
