// What a clipboard holds, kept to be put back after velmora has used the
// clipboard: every target its owner offers (a browser's text/html, text/plain
// and image/png, say), or its text alone when the whole is too large to keep.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// All the targets of a saved clipboard together hold at most this many bytes.
inline constexpr std::size_t kClipboardSaveLimit = std::size_t{64} * 1024 * 1024;

// One target as its owner served it: the name a paster asks for ("image/png"),
// the type and item size (8, 16 or 32 bits) of the answer, and its data as the
// X library hands it over.
struct ClipboardTarget {
  std::string name;
  std::string type;
  int format = 8;
  std::string data;
  bool operator==(const ClipboardTarget&) const = default;
};

struct ClipboardContent {
  // Every saved target, in the owner's order; when there are none, `text`,
  // served as text of every kind.
  std::vector<ClipboardTarget> targets;
  std::string text;
  bool operator==(const ClipboardContent&) const = default;

  static ClipboardContent of_text(std::string text) { return {{}, std::move(text)}; }
};

// The text a paster asking for UTF-8 text gets from `content`: none when it
// holds no text target.
std::optional<std::string> text_of(const ClipboardContent& content);

std::string latin1_to_utf8(std::string_view bytes);
// Characters outside Latin-1 become '?'.
std::string utf8_to_latin1(std::string_view text);

// Saves a clipboard's targets one answer at a time: the backend asks the owner
// for each target that next() names and reports every answer. Targets that
// describe the content or ask the owner to act (TARGETS, TIMESTAMP, MULTIPLE,
// SAVE_TARGETS, DELETE) are never asked for. Once the answers together pass
// the limit, the save is too large and only the clipboard's text is kept.
class ClipboardSave {
 public:
  // `offered`: the owner's answer to TARGETS, in its order.
  explicit ClipboardSave(std::vector<std::string> offered, std::size_t limit = kClipboardSaveLimit);

  // The target to ask for now, as an index into `offered`; none once every
  // target has been asked for, or the save is too large.
  std::optional<std::size_t> next() const;
  // The answer to next(): its type, format and data; none when the owner
  // refused the target.
  void answered(std::optional<ClipboardTarget> answer);
  // Whether an answer of `bytes` would still fit (an incremental answer
  // announces its size before its data).
  bool fits(std::size_t bytes) const { return !m_too_large && bytes <= m_limit - m_bytes; }
  // An answer that could not fit was dropped on its way.
  void exceeded() {
    m_too_large = true;
    m_saved.clear();
  }

  bool too_large() const { return m_too_large; }
  // The saved targets, each named as offered.
  std::vector<ClipboardTarget> take_targets() { return std::move(m_saved); }

 private:
  std::vector<std::string> m_offered;
  std::vector<std::size_t> m_to_ask;  // indices into m_offered
  std::size_t m_asked = 0;
  std::size_t m_limit;
  std::size_t m_bytes = 0;
  bool m_too_large = false;
  std::vector<ClipboardTarget> m_saved;
};

}  // namespace velmora
