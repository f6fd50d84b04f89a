// Saving another program's clipboard whole, to be put back after a paste:
// its list of targets, then every target at once into a property of its own,
// within one deadline, text first. While the content is kept, a save is made
// ahead and again whenever XFixes tells that the clipboard changed hands.
// And the other way round, at exit: our clipboard handed to the desktop's
// clipboard manager to save, as toolkits do (SAVE_TARGETS).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "desktop/clipboard_x11_private.h"

namespace velmora {

namespace {

// A save that a caller waits for ends at the latest this long after the wait
// began, with what has come by then (the text is asked for first).
constexpr std::chrono::milliseconds kSaveWait{2500};
// A save made ahead, that nobody waits for yet, may take this long (a large
// image on a busy machine).
constexpr std::chrono::milliseconds kSaveAheadTime{20000};
// A large target still arriving chunk by chunk at the deadline is not a slow
// owner's: it may go on this long past it.
constexpr std::chrono::milliseconds kFlowingTransferGrace{10000};

}  // namespace

Result<ClipboardContent> X11Clipboard::read_content() {
  auto read = std::make_shared<std::promise<Result<ClipboardContent>>>();
  auto answer = read->get_future();
  m_service->post(unretained(this, [this, read] {
    m_clip.assert_here("X11Clipboard::read_content");
    if (m_connection_lost) return read->set_value(fail("the clipboard is closed"));
    wait_for_save(read);
  }));
  // The save's own deadline, then the bound of any call.
  if (answer.wait_for(kSaveWait + kCallTime) != std::future_status::ready)
    return fail("the clipboard did not answer");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("the clipboard is closed");
  }
}

void X11Clipboard::keep_content(bool keep) {
  m_service->post(unretained(this, [this, keep] {
    m_clip.assert_here("X11Clipboard::keep_content");
    if (m_connection_lost || !m_owner_changes || m_keeping == keep) return;
    m_keeping = keep;
    if (keep) {
      save_ahead();
    } else if (m_save && m_save->waiters.empty()) {
      drop_save();
    }
  }));
}

// A caller wants the clipboard's content now: ours, or the save of its
// owner's made ahead, or one begun now; in time, or what came by then.
void X11Clipboard::wait_for_save(const Waiter& waiter) {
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
void X11Clipboard::save_ahead() {
  const Window owner = XGetSelectionOwner(m_display, m_atoms.clipboard);
  if (owner == None || owner == m_window) {
    if (m_save && m_save->waiters.empty()) drop_save();
    return;
  }
  if (m_save && !m_save->stale && m_save->owner == owner) return;
  begin_save(owner, Clock::now() + kSaveAheadTime);
}

void X11Clipboard::on_owner_change() {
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
void X11Clipboard::begin_save(Window owner, Clock::time_point deadline) {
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

void X11Clipboard::drop_save() {
  if (!m_save) return;
  retire(*m_save);
  m_save.reset();
}

// A save's window outlives it while answers are still on their way to it:
// an owner whose transfer found its window gone could fail (xclip ends, and
// the user's clipboard with it). They are taken, to their end, and dropped.
void X11Clipboard::retire(ContentSave& save) {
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

X11Clipboard::Retired* X11Clipboard::retired_for(Window window) {
  for (Retired& retired : m_retired)
    if (retired.window == window) return &retired;
  return nullptr;
}

void X11Clipboard::on_retired_answer(Retired& retired, const XSelectionEvent& event) {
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

void X11Clipboard::on_retired_chunk(Retired& retired, Atom property) {
  if (!retired.incremental.contains(property)) return;
  Answer chunk;
  if (!take_property(retired.window, property, chunk) || chunk.data.empty())
    retired.incremental.erase(property);
  retired.deadline = Clock::now() + kTransferIdleTime;
  end_retired_when_done(retired);
}

void X11Clipboard::end_retired_when_done(Retired& retired) {
  if (!retired.awaited.empty() || !retired.incremental.empty()) return;
  XDestroyWindow(m_display, retired.window);
  const Window window = retired.window;
  m_retired.remove_if([&](const Retired& r) { return r.window == window; });
}

void X11Clipboard::answer_waiters(ContentSave& save, const Result<ClipboardContent>& result) {
  for (const Waiter& waiter : save.waiters) waiter->set_value(result);
  save.waiters.clear();
}

// The property each target of a save is answered into, made as needed.
Atom X11Clipboard::save_property(std::size_t slot) {
  while (m_save_properties.size() <= slot) {
    const std::string name = fmt::format("VELMORA_SAVE_{}", m_save_properties.size());
    m_save_properties.push_back(XInternAtom(m_display, name.c_str(), False));
  }
  return m_save_properties[slot];
}

X11Clipboard::Fetch* X11Clipboard::fetch_for(Atom property) {
  for (Fetch& fetch : m_save->fetches)
    if (fetch.property == property) return &fetch;
  return nullptr;
}

void X11Clipboard::on_save_notify(const XSelectionEvent& event) {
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

void X11Clipboard::on_save_chunk(Atom property) {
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

std::vector<std::string> X11Clipboard::offered_names(const Answer& list) {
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
void X11Clipboard::ask_all(ContentSave& save, std::vector<std::string> offered) {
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

void X11Clipboard::fetch_done(Fetch& fetch, std::optional<Answer> answer) {
  fetch.done = true;
  ContentSave& save = *m_save;
  std::optional<ClipboardTarget> target;
  if (answer) target = ClipboardTarget{"", atom_name(answer->type), answer->format, std::move(answer->data)};
  save.save->answered(fetch.index, std::move(target));
  if (save.save->complete()) end_save(save);
}

// Whether a wanted target is still arriving, chunk after chunk.
bool X11Clipboard::transfer_flowing(const ContentSave& save, Clock::time_point now) {
  return save.save && std::any_of(save.fetches.begin(), save.fetches.end(), [&](const Fetch& fetch) {
           return fetch.incremental && !fetch.done && save.save->wanted(fetch.index) &&
                  now - fetch.last_chunk < kOwnerAnswerTime;
         });
}

// The save is complete, or its time is up: what it holds is the answer.
void X11Clipboard::end_save(ContentSave& save) {
  std::optional<ClipboardContent> content;
  bool secret = false;
  if (save.save) {
    const bool too_large = save.save->too_large();
    auto outcome = save.save->finish();
    secret = save.save->secret();
    if (too_large && !secret)
      log_info("the clipboard holds more than {} MiB: its text alone is kept", m_save_limit >> 20);
    if (!outcome.not_saved.empty())
      log_warn("the clipboard's {} could not be saved in time", fmt::join(outcome.not_saved, ", "));
    content = std::move(outcome.content);
    // An owner that lists no targets is given its text back as every kind of text.
    if (content && !save.listed) content = ClipboardContent::of_text(text_of(*content).value_or(""));
  } else {
    log_warn("the clipboard's owner did not tell its targets in time: nothing of it was saved");
  }
  if (content) {
    save.result = Result<ClipboardContent>(std::move(*content));
  } else if (secret) {
    save.result = fail("the clipboard holds a secret, which is not kept");
  } else {
    save.result = fail("the clipboard holds nothing that can be saved");
  }
  retire(save);
  save.fetches.clear();
  save.save.reset();
  answer_waiters(save, *save.result);
  // Kept only while it is wanted ahead of a paste.
  if (!m_keeping) m_save.reset();
}

// The save's time is up, unless a large target is still arriving; a retired
// window whose owner has gone quiet is let go.
void X11Clipboard::expire_save(Clock::time_point now) {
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
}

Result<void> X11Clipboard::hand_to_clipboard_manager(std::chrono::milliseconds within) {
  auto handed = std::make_shared<std::promise<Result<void>>>();
  auto answer = handed->get_future();
  m_service->post(unretained(this, [this, handed, within] {
    m_clip.assert_here("X11Clipboard::hand_to_clipboard_manager");
    if (m_connection_lost) return handed->set_value(fail("the clipboard is closed"));
    begin_handover(handed, Clock::now() + within);
  }));
  if (answer.wait_for(within + kCallTime) != std::future_status::ready)
    return fail("the clipboard did not answer");
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("the clipboard is closed");
  }
}

// The manager is asked to save the targets we name in a property of our
// window; it fetches each from us as any paster does, and answers when done.
void X11Clipboard::begin_handover(std::shared_ptr<std::promise<Result<void>>> handed,
                                  Clock::time_point deadline) {
  if (m_handover) end_handover(fail("the clipboard was handed over again"));
  if (!m_clipboard.content || XGetSelectionOwner(m_display, m_atoms.clipboard) != m_window)
    return handed->set_value(success());
  if (XGetSelectionOwner(m_display, m_atoms.clipboard_manager) == None) {
    log_info("no clipboard manager runs: the clipboard's content ends with velmora");
    return handed->set_value(success());
  }
  const std::vector<Atom> targets = content_targets(m_clipboard);
  XChangeProperty(m_display, m_window, m_atoms.handover, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
  XConvertSelection(m_display, m_atoms.clipboard_manager, m_atoms.save_targets, m_atoms.handover, m_window,
                    server_time());
  m_handover = Handover{std::move(handed), deadline};
}

void X11Clipboard::on_handover_notify(const XSelectionEvent& event) {
  if (!m_handover || event.target != m_atoms.save_targets) return;
  if (event.property == None) return end_handover(fail("the clipboard manager did not take the clipboard"));
  log_info("the clipboard was handed to the clipboard manager");
  end_handover(success());
}

void X11Clipboard::end_handover(Result<void> result) {
  XDeleteProperty(m_display, m_window, m_atoms.handover);
  m_handover->handed->set_value(std::move(result));
  m_handover.reset();
}

void X11Clipboard::expire_handover(Clock::time_point now) {
  if (m_handover && now > m_handover->deadline)
    end_handover(fail("the clipboard manager did not take the clipboard in time"));
}

}  // namespace velmora
