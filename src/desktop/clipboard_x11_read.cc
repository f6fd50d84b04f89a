// Reading another program's text from the clipboard or the selection, one
// request at a time: UTF8_STRING first, then STRING, each in one answer or
// in chunks (INCR) within kOwnerAnswerTime of the last.
#include <utility>

#include "desktop/clipboard_x11_private.h"
#include "desktop/x11_clients.h"

namespace velmora {

Result<std::string> X11Clipboard::read_text() { return text_read(m_atoms.clipboard, std::nullopt); }

Result<std::string> X11Clipboard::read_selection() { return text_read(XA_PRIMARY, std::nullopt); }

Result<std::string> X11Clipboard::read_selection_of(const WindowOwner& app) {
  return text_read(XA_PRIMARY, app);
}

Result<std::string> X11Clipboard::text_read(Atom selection, std::optional<WindowOwner> only_of) {
  auto read = std::make_shared<std::promise<Result<ClipboardContent>>>();
  auto answer = read->get_future();
  // Answered when the owner has sent the data, not when the task has run.
  m_service->post(unretained(this, [this, read, selection, only_of] {
    m_clip.assert_here("X11Clipboard::text_read");
    if (m_connection_lost) return read->set_value(fail("the clipboard is closed"));
    PendingRead pending;
    pending.answer = read;
    pending.selection = selection;
    pending.only_of = only_of;
    m_reads.push_back(std::move(pending));
    if (m_reads.size() == 1) start_reads();
  }));
  if (answer.wait_for(kCallTime) != std::future_status::ready) return fail("the clipboard did not answer");
  try {
    VELMORA_ASSIGN_OR_RETURN(auto content, answer.get());
    return std::move(content.text);
  } catch (const std::future_error&) {
    return fail("the clipboard is closed");  // dropped unrun: the thread has stopped
  }
}

// Answers the reads at the front that need no owner, and asks the owner
// for the first one that does.
void X11Clipboard::start_reads() {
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
std::optional<Result<ClipboardContent>> X11Clipboard::answer_here(const PendingRead& read) {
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

std::array<Atom, 2> X11Clipboard::text_targets() const { return {m_atoms.utf8_string, XA_STRING}; }

void X11Clipboard::ask(PendingRead& read, Atom target) {
  read.target = target;
  read.incremental = false;
  read.got = {};
  read.deadline = Clock::now() + kOwnerAnswerTime;
  XDeleteProperty(m_display, m_window, m_atoms.property);
  XConvertSelection(m_display, read.selection, target, m_atoms.property, m_window, CurrentTime);
}

void X11Clipboard::complete_front(Result<ClipboardContent> result) {
  m_reads.front().answer->set_value(std::move(result));
  m_reads.pop_front();
}

void X11Clipboard::finish_read(Result<ClipboardContent> result) {
  complete_front(std::move(result));
  start_reads();
}

Result<ClipboardContent> X11Clipboard::no_text(Atom selection) const {
  if (selection == m_atoms.clipboard) return fail("the clipboard holds no text");
  return fail("no text is selected");
}

void X11Clipboard::on_read_notify(const XSelectionEvent& event) {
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

// A chunk of an incremental answer to the read under way.
void X11Clipboard::on_read_chunk(const XPropertyEvent& event) {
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

// The owner's whole answer to the text read under way; none when it refused.
void X11Clipboard::on_text_answer(PendingRead& read, std::optional<Answer> answer) {
  if (answer) return finish_read(text_from(read.selection, *answer));
  if (++read.text_index < text_targets().size()) return ask(read, text_targets()[read.text_index]);
  finish_read(no_text(read.selection));
}

// An owner may answer with data of another type: that is not text.
Result<ClipboardContent> X11Clipboard::text_from(Atom selection, const Answer& answer) const {
  if (answer.type == XA_STRING) return ClipboardContent::of_text(latin1_to_utf8(answer.data));
  if (answer.type == m_atoms.utf8_string || answer.type == m_atoms.text_plain_utf8)
    return ClipboardContent::of_text(answer.data);
  return no_text(selection);
}

void X11Clipboard::expire_read(Clock::time_point now) {
  if (!m_reads.empty() && m_reads.front().deadline != Clock::time_point{} && now > m_reads.front().deadline)
    finish_read(fail("the clipboard owner did not answer"));
}

}  // namespace velmora
