// Finding the user's edit of a pasted text in what a field holds afterwards:
// the whole field, one of its lines or one of its paragraphs, whichever is
// most like the paste, leaving out text that is no edit of it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "learning/diff.h"

namespace velmora {

// How alike a text must be to the paste (both whitespace-collapsed) to count
// as its edit.
inline constexpr double kEditSimilarity = 0.85;

// A plausible edited counterpart of the paste: its similarity to the paste
// (both whitespace-collapsed) and the text as cut from the capture.
struct EditCandidate {
  double ratio = 0;
  std::string text;
};

// Text in the field that is no edit of the paste: the field as it stood
// before the user could edit, and the other dictations' pastes into the same
// application (each of which owns the edits closest to it).
struct OtherTexts {
  std::optional<std::string> before;
  std::vector<std::string> earlier_pastes;  // oldest first
  std::vector<std::string> later_pastes;    // oldest first
};

// What find_edited_text found, and how many texts it passed over.
struct EditSearch {
  std::optional<EditCandidate> best;
  std::size_t stood_before = 0;  // that already stood in the field before
  std::size_t of_others = 0;     // closer to another dictation's paste
};

// Looks for the edit of `pasted_text` in `captured`. Of the capture's whole
// text, lines and paragraphs, one that already stood in the field before is
// no candidate, nor one closer to another dictation's paste than to this one
// (as close to a later one: the user edits the newest text more often); of
// the rest, the most similar wins, the later one on ties. Nothing is found in
// a blank or very large capture.
EditSearch find_edited_text(std::string_view pasted_text, std::string_view captured,
                            const OtherTexts& others);

// Whether the capture still holds a piece of the paste (exact, case-sensitive).
bool contains_paste_chunk(std::string_view pasted_text, std::string_view captured);

// `candidate` as an edit of `reference` (already whitespace-collapsed): none
// when it is the same once collapsed or less similar than kEditSimilarity.
std::optional<EditCandidate> candidate_edited_text(std::string_view reference, std::string_view candidate);
// Whether `candidate`, collapsed, is between half and twice the paste's
// length in characters (and may always grow to 16).
bool is_plausible_length(std::size_t reference_chars, std::string_view candidate);
// The words of a text joined by single spaces.
std::string collapse_whitespace(std::string_view text);
// The pair shown in the notice, among those learned as corrections: the
// longest non-blank right side (bytes), the later one on ties; the first of
// them when every right side is blank (the first pair when none is a
// correction). `pairs` must not be empty.
const DiffPair& select_sample_pair(std::span<const DiffPair> pairs);

}  // namespace velmora
