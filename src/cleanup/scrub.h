// Clean-up steps of a dictated transcript. Pure functions of UTF-8 text: they
// never fail and keep nothing between calls. Any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "cleanup/phrase_matcher.h"

namespace velmora {

// Single spacing, a capital after each sentence end, a closing full stop.
std::string normalize_sentences(std::string_view text);

// Drops a word that repeats the word before it (compared lower-cased).
std::string remove_repeated_words(std::string_view text);

// Removes the stock phrases a speech model invents over silence or music:
// a line that is one phrase goes, and a phrase that ends a line is cut.
std::string scrub_hallucinations(std::string_view text);

// The process-wide matcher of those phrases, built on first use.
const PhraseMatcher& hallucination_matcher();

}  // namespace velmora
