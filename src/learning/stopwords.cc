/*
 * Tells whether a word is one of a fixed list of common English words. The list is sorted once
 * when it is built, and each lookup lowers the word's ASCII letters into a small stack buffer and
 * binary-searches that list.
 */
#include "learning/stopwords.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace velmora {
namespace {

// Sorted, so a lookup is a binary search.
constexpr std::array<std::string_view, 70> kStopwords = [] {
  std::array<std::string_view, 70> words = {
      "the",   "a",     "an",   "and",  "or",   "but",   "if",    "of",    "at",    "by",     "for",  "with",
      "about", "to",    "from", "in",   "on",   "is",    "are",   "was",   "were",  "be",     "been", "being",
      "have",  "has",   "had",  "do",   "does", "did",   "will",  "would", "shall", "should", "can",  "could",
      "may",   "might", "must", "this", "that", "these", "those", "i",     "you",   "he",     "she",  "it",
      "we",    "they",  "them", "us",   "him",  "her",   "his",   "hers",  "their", "our",    "your", "my",
      "me",    "as",    "so",   "than", "then", "too",   "very",  "yes",   "no",    "not"};
  // std::sort is constexpr since C++20, so the list is already sorted in the constant that
  // binary_search later relies on.
  std::sort(words.begin(), words.end());
  return words;
}();

}  // namespace

bool is_stopword(std::string_view word) {
  // "should" is the longest entry at six letters, so a longer word cannot match, and the six-byte
  // buffer below is never overrun.
  if (word.empty() || word.size() > 6) return false;
  char folded[6];
  for (std::size_t i = 0; i < word.size(); ++i) folded[i] = ascii_lower(word[i]);
  return std::binary_search(kStopwords.begin(), kStopwords.end(), std::string_view(folded, word.size()));
}

}  // namespace velmora
