// A multi-pattern matcher over a fixed set of byte strings (an Aho-Corasick
// automaton). Matching folds ASCII letters only; every other byte must match
// exactly. Of all occurrences the one that starts first wins, and of those the
// longest. There are no word boundaries: a phrase matches inside a word.
//
// Immutable once built, so any number of threads may search at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora {

struct PhraseMatch {
  std::size_t start = 0;  // byte offsets into the searched text
  std::size_t end = 0;
  bool operator==(const PhraseMatch&) const = default;
};

class PhraseMatcher {
 public:
  // Fails on an empty set or an empty phrase: either would match everywhere.
  static Result<PhraseMatcher> create(const std::vector<std::string_view>& phrases);

  // Stops at the earliest point where any phrase ends.
  bool is_match(std::string_view text) const;
  // The leftmost-longest occurrence.
  std::optional<PhraseMatch> find(std::string_view text) const { return find_from(text, 0); }
  // Non-overlapping leftmost-longest occurrences, each search resuming where
  // the previous match ended.
  std::vector<PhraseMatch> find_all(std::string_view text) const;

 private:
  PhraseMatcher() = default;
  std::optional<PhraseMatch> find_from(std::string_view text, std::size_t from) const;

  struct State {
    std::uint32_t depth = 0;        // length of the prefix this state stands for
    std::uint32_t longest_end = 0;  // longest phrase ending here, 0 for none
  };
  std::uint32_t next(std::uint32_t state, unsigned char byte) const {
    return m_delta[static_cast<std::size_t>(state) * 256 + byte];
  }

  std::vector<State> m_states;
  // Complete transition table (failure links resolved), 256 entries per state,
  // indexed by the ASCII-folded byte.
  std::vector<std::uint32_t> m_delta;
};

}  // namespace velmora
