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

}  // namespace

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

std::optional<std::string> text_of(const ClipboardContent& content) {
  if (content.targets.empty()) return content.text;
  // What a paster asking for text would be given, best first.
  for (const std::string_view name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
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
  for (std::size_t i = 0; i < m_offered.size(); ++i) {
    const std::string& name = m_offered[i];
    if (name.empty() || std::find(kNeverSaved.begin(), kNeverSaved.end(), name) != kNeverSaved.end())
      continue;
    const bool repeated = std::any_of(m_to_ask.begin(), m_to_ask.end(),
                                      [&](std::size_t asked) { return m_offered[asked] == name; });
    if (!repeated) m_to_ask.push_back(i);
  }
}

std::optional<std::size_t> ClipboardSave::next() const {
  if (m_too_large || m_asked >= m_to_ask.size()) return std::nullopt;
  return m_to_ask[m_asked];
}

void ClipboardSave::answered(std::optional<ClipboardTarget> answer) {
  const auto index = next();
  if (!index) return;
  ++m_asked;
  if (!answer) return;
  if (!fits(answer->data.size())) {
    m_too_large = true;
    m_saved.clear();
    return;
  }
  m_bytes += answer->data.size();
  answer->name = m_offered[*index];
  m_saved.push_back(std::move(*answer));
}

}  // namespace velmora
