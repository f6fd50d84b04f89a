// Word-level differences between a pasted text and the user's edit of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One learned difference: the words removed (empty for a pure insertion), the
// words put in their place (empty for a pure deletion), and the words of the
// edited text around the change.
struct DiffPair {
  std::string wrong;
  std::string right;
  std::string context;

  bool operator==(const DiffPair&) const = default;
};

// Both learners look this many words to each side of a change.
inline constexpr std::size_t kDiffContextWindow = 4;

// The words of a text: split at whitespace, ASCII punctuation trimmed off both
// ends of each, empty pieces dropped; letter case kept.
std::vector<std::string> diff_tokens(std::string_view text);

// The changes from `pasted` to `edited`, in text order, with `window` words of
// context on each side. Changes of letter case only give no pair.
std::vector<DiffPair> diff_pairs(std::string_view pasted, std::string_view edited, std::size_t window);

// Whether the pair is learned as a correction: some words were there to be
// wrong. Words only inserted (a name pasted with the middle button, a word
// the user added) correct nothing a later dictation could get wrong, and a
// correction with nothing to find is never applied.
bool is_correction(const DiffPair& pair);

// Whether the pair's right side looks like a name or a term worth adding to
// the vocabulary: one word of 3 or more characters, not a stopword, with an
// ASCII capital letter.
bool is_vocabulary_candidate(const DiffPair& pair);

}  // namespace velmora
