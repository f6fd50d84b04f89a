/*
 * Decides which of a clipboard owner's targets to ask for, counts their answers against a byte
 * limit, and turns them into the content to put back. The constructor fixes the asked set and its
 * order once; receiving() and answered() then update per-target byte counts and answers in any
 * order, while wanted() and complete() tell the backend what is still worth waiting for. finish()
 * ends the save: it drops everything for a secret, keeps the text alone when too large, and clears
 * the asked set so that later wanted() calls answer false.
 */
#include "desktop/clipboard_content.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace velmora {
namespace {

constexpr auto kNeverSaved = std::to_array<std::string_view>({
    "TARGETS",       // the list itself, made anew by whoever serves the content
    "TIMESTAMP",     // when the owner took the clipboard
    "MULTIPLE",      // a batch of other targets
    "SAVE_TARGETS",  // asks a clipboard manager to keep the content
    "DELETE",        // asks the owner to delete the selected text
});

// What a paster asking for text is given, best first.
constexpr auto kTextTargets =
    std::to_array<std::string_view>({"UTF8_STRING", "text/plain;charset=utf-8", "STRING"});

}  // namespace

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Each byte is taken as its own code point, so byte 0xE9 becomes the two bytes 0xC3 0xA9.
  for (unsigned char byte : bytes) append_utf8(out, byte);
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (char32_t c : decode_utf8(text)) out.push_back(c <= 0xff ? static_cast<char>(c) : '?');
  return out;
}

std::optional<std::string> text_of(const ClipboardContent& content) {
  if (content.targets.empty()) return content.text;
  // Tries the names in preference order and only 8-bit answers; a name whose type is none of the
  // three falls through to the next name.
  for (const std::string_view name : kTextTargets) {
    auto it = std::find_if(content.targets.begin(), content.targets.end(),
                           [&](const ClipboardTarget& t) { return t.name == name && t.format == 8; });
    if (it == content.targets.end()) continue;
    if (it->type == "UTF8_STRING" || it->type == "text/plain;charset=utf-8") return it->data;
    if (it->type == "STRING") return latin1_to_utf8(it->data);
  }
  return std::nullopt;
}

ClipboardSave::ClipboardSave(std::vector<std::string> offered, std::size_t limit)
    : m_offered(std::move(offered)), m_limit(limit) {
  // Skips empty names, kNeverSaved names and repeats of a name, keeping the first occurrence.
  for (std::size_t i = 0; i < m_offered.size(); ++i) {
    const std::string& name = m_offered[i];
    if (name.empty() || std::find(kNeverSaved.begin(), kNeverSaved.end(), name) != kNeverSaved.end())
      continue;
    const bool repeated = std::any_of(m_asked.begin(), m_asked.end(),
                                      [&](const Asked& asked) { return m_offered[asked.index] == name; });
    if (repeated) continue;
    const bool text = std::find(kTextTargets.begin(), kTextTargets.end(), name) != kTextTargets.end();
    if (name == kPasswordManagerHint) m_hint = i;
    m_asked.push_back(Asked{i, text});
  }
  // Order example: offered {"image/png", "STRING", "UTF8_STRING"} gives to_ask {2, 1, 0}, the hint
  // first when offered, then text by preference, then the rest in the owner's order.
  if (m_hint) m_to_ask.push_back(*m_hint);
  for (const std::string_view text : kTextTargets)
    for (const Asked& asked : m_asked)
      if (m_offered[asked.index] == text) m_to_ask.push_back(asked.index);
  for (const Asked& asked : m_asked)
    if (!asked.text && asked.index != m_hint) m_to_ask.push_back(asked.index);
}

ClipboardSave::Asked* ClipboardSave::find(std::size_t index) {
  auto it = std::find_if(m_asked.begin(), m_asked.end(), [&](const Asked& a) { return a.index == index; });
  return it == m_asked.end() ? nullptr : &*it;
}

const ClipboardSave::Asked* ClipboardSave::find(std::size_t index) const {
  // Reuses the non-const lookup; nothing is changed through it.
  return const_cast<ClipboardSave*>(this)->find(index);
}

void ClipboardSave::count(Asked& asked, std::size_t bytes) {
  if (m_too_large || m_secret) return;
  // Replaces this target's earlier count rather than adding, so an incremental answer that grows
  // from 4 to 10 bytes counts 10, not 14.
  m_bytes = m_bytes - asked.bytes + bytes;
  asked.bytes = bytes;
  if (m_bytes <= m_limit) return;
  // The text stays, whatever its size.
  m_too_large = true;
  // Answers already held are dropped here; later non-text answers are dropped in answered().
  for (Asked& other : m_asked)
    if (!other.text) other.answer.reset();
}

void ClipboardSave::receiving(std::size_t index, std::size_t bytes) {
  Asked* asked = find(index);
  // Only growth is counted; a finished answer's size is counted by answered().
  if (asked && !asked->answered && bytes > asked->bytes) count(*asked, bytes);
}

bool ClipboardSave::wanted(std::size_t index) const {
  const Asked* asked = find(index);
  return asked && !asked->answered && !m_secret && (asked->text || !m_too_large);
}

void ClipboardSave::answered(std::size_t index, std::optional<ClipboardTarget> answer) {
  Asked* asked = find(index);
  if (!asked || asked->answered || m_secret) return;
  asked->answered = true;
  if (index == m_hint && answer && answer->data == "secret") {
    // What came of it is dropped, and the rest is not waited for.
    m_secret = true;
    for (Asked& other : m_asked) other.answer.reset();
    return;
  }
  // The final size replaces what receiving() announced, and is counted before the answer is
  // stored, so an answer that passes the limit is itself dropped below when it is not text.
  count(*asked, answer ? answer->data.size() : 0);
  if (!answer || !(asked->text || !m_too_large)) return;
  answer->name = m_offered[index];
  asked->answer = std::move(answer);
}

bool ClipboardSave::complete() const {
  return std::none_of(m_asked.begin(), m_asked.end(),
                      [&](const Asked& asked) { return wanted(asked.index); });
}

ClipboardSave::Outcome ClipboardSave::finish() {
  Outcome outcome;
  // A hint that has not told in time may hide a secret.
  if (m_secret || (m_hint && !find(*m_hint)->answered)) {
    m_secret = true;
    m_asked.clear();
    return outcome;
  }
  for (std::size_t index : m_to_ask)
    if (wanted(index)) outcome.not_saved.push_back(m_offered[index]);
  ClipboardContent saved;
  for (Asked& asked : m_asked)
    if (asked.answer) saved.targets.push_back(std::move(*asked.answer));
  m_asked.clear();
  if (m_too_large) {
    // When too large and no text target answered, the outcome has no content at all.
    auto text = saved.targets.empty() ? std::nullopt : text_of(saved);
    if (text) outcome.content = ClipboardContent::of_text(std::move(*text));
  } else if (!saved.targets.empty()) {
    outcome.content = std::move(saved);
  }
  return outcome;
}

}  // namespace velmora
