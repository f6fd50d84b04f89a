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

// The target a password manager marks its copies with; "secret" marks a
// password, which it clears from the clipboard after a while.
inline constexpr std::string_view kPasswordManagerHint = "x-kde-passwordManagerHint";

// Saves a clipboard's targets, every one asked for at once: the backend asks
// the owner for each target of to_ask(), in that order (text first, so a slow
// owner that answers in turn serves the text before the rest), and reports
// each answer as it comes, in any order. Targets that describe the content or
// ask the owner to act (TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS, DELETE)
// are never asked for. Once the answers together pass the limit the save is
// too large: only the clipboard's text is kept.
// A secret is kept not at all: put back after a paste, it would outlive the
// password manager's clear, which finds the clipboard no longer its own and
// leaves it. The hint is asked for before everything else; once it says
// "secret" (or has not answered when the save ends) nothing is kept.
class ClipboardSave {
 public:
  // `offered`: the owner's answer to TARGETS, in its order.
  explicit ClipboardSave(std::vector<std::string> offered, std::size_t limit = kClipboardSaveLimit);

  // The targets to ask for, as indices into `offered`, each once.
  const std::vector<std::size_t>& to_ask() const { return m_to_ask; }
  const std::string& name(std::size_t index) const { return m_offered.at(index); }

  // The answer to `index` under way holds at least `bytes` (an incremental
  // answer announces its size before its data, then grows chunk by chunk).
  void receiving(std::size_t index, std::size_t bytes);
  // Whether the data of the answer to `index` is still worth taking: not
  // once the save is too large, but for its text.
  bool wanted(std::size_t index) const;
  // The whole answer to `index`; none when the owner refused the target.
  void answered(std::size_t index, std::optional<ClipboardTarget> answer);

  bool too_large() const { return m_too_large; }
  // The owner marked its content as a secret.
  bool secret() const { return m_secret; }
  // Every answer that is wanted has come.
  bool complete() const;

  // What the save holds when it ends, complete or not (its time is up).
  struct Outcome {
    // Every target answered in time, each named as offered, in the owner's
    // order; the text alone when too large; none when nothing was saved.
    std::optional<ClipboardContent> content;
    // The targets asked for that had not answered, in the order asked;
    // none for a secret, of which nothing is told.
    std::vector<std::string> not_saved;
  };
  Outcome finish();

 private:
  struct Asked {
    std::size_t index;
    bool text;
    bool answered = false;
    std::size_t bytes = 0;  // counted against the limit
    std::optional<ClipboardTarget> answer;
  };
  Asked* find(std::size_t index);
  const Asked* find(std::size_t index) const;
  void count(Asked& asked, std::size_t bytes);

  std::vector<std::string> m_offered;
  std::vector<std::size_t> m_to_ask;
  std::vector<Asked> m_asked;  // in the owner's order
  std::size_t m_limit;
  std::size_t m_bytes = 0;
  bool m_too_large = false;
  std::optional<std::size_t> m_hint;  // the password manager's hint, when offered
  bool m_secret = false;
};

}  // namespace velmora
