// Applying the user's learned corrections to a transcript: an exact pass that
// replaces each wrong word or phrase case-insensitively as a whole word, and a
// phonetic pass that replaces single words sounding like a learned wrong word.
// Pure functions: no database, no log line, no failure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/corrections.h"

namespace velmora {

// `rows` in the order the caller gives (most often, then most recently learned
// first); the order decides chains and ties. Rows with a count below 1 or an
// empty side never apply.
std::string apply_corrections(std::string_view text, const std::vector<CorrectionRow>& rows,
                              bool phonetic_match);

// Whether the row may apply to `text`: its context is blank, or one of its
// meaningful words (4 bytes or more, not a stopword) occurs in the text,
// case-insensitively, anywhere.
bool context_matches(std::string_view text, const CorrectionRow& row);

// The row that replaces `word` in the phonetic pass, among rows of the same
// code: those whose right side differs from the word (ASCII case folded) and
// whose context matches `text`; the highest count wins, the later row on ties.
// None (nullptr) when no row qualifies.
const CorrectionRow* best_phonetic_candidate(std::string_view word,
                                             std::span<const CorrectionRow* const> candidates,
                                             std::string_view text);

}  // namespace velmora
