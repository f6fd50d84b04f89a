/*
 * Holds three independent clean-up passes over transcript text. normalize_sentences rebuilds the
 * text from its whitespace-separated words, capitalising after '.', '!' or '?'.
 * remove_repeated_words walks alternating runs of whitespace and non-whitespace and drops a word
 * equal, ignoring case, to the one kept before it. scrub_hallucinations splits the text into lines
 * and runs each through one shared PhraseMatcher, built once from a fixed phrase list, dropping
 * lines that are entirely a phrase and cutting a phrase that ends a line.
 */
#include "cleanup/scrub.h"

#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace velmora {

namespace {

// Only these three ASCII marks end a sentence, both for capitalising and for the closing full
// stop.
bool is_sentence_end(char32_t c) { return c == '.' || c == '!' || c == '?'; }

// Space, tab, line feed, form feed and carriage return: the separators between
// the words that remove_repeated_words compares.
bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Full lower-case mapping of a word. ASCII text maps the same way byte by byte,
// which spares the common case the trip through ICU.
std::string lower_word(std::string_view word) {
  for (const char c : word)
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower(word);
  return ascii_lower(word);
}

// Lines split at line feeds; a carriage return just before a line feed belongs
// to the break, and a final line feed starts no further line.
struct Lines {
  std::vector<std::string_view> lines;
  bool ends_with_line_feed = false;
};

// For example "a\r\nb\n" gives the lines "a" and "b" with ends_with_line_feed set, and empty text
// gives no lines.
Lines split_lines(std::string_view text) {
  Lines out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.lines.push_back(text.substr(start));
      break;
    }
    auto line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.push_back(line);
    start = lf + 1;
  }
  out.ends_with_line_feed = !text.empty() && text.back() == '\n';
  return out;
}

// The matcher folds ASCII letters only, so "thanks." matches but any non-ASCII byte in an entry
// must match exactly.
constexpr std::string_view kHallucinationPhrases[] = {
    "Thanks for watching!",
    "Thanks for watching.",
    "Thank you for watching.",
    "Thank you for watching!",
    "Thank you.",
    "Thanks.",
    "Subtitles by the Amara.org community",
    "Transcribed by ESO Translates",
    "[Music]",
    "(music)",
    "\u266A",
};

// A line without its hallucination: empty optional when the whole line is one.
std::optional<std::string> scrub_line(std::string_view line) {
  const auto trimmed = trim_white_space(line);
  // A blank or whitespace-only line is kept as it is, not dropped.
  if (trimmed.empty()) return std::string(line);
  const auto& matcher = hallucination_matcher();
  // is_match is a cheap pre-check. The line is dropped only when the leftmost-longest match spans
  // the whole trimmed line, as with "  Thank you.  ".
  if (matcher.is_match(trimmed)) {
    const auto first = matcher.find(trimmed);
    if (first && first->start == 0 && first->end == trimmed.size()) return std::nullopt;
  }
  const auto body = trim_end_white_space(line);
  const auto matches = matcher.find_all(body);
  if (!matches.empty() && matches.back().end == body.size())
    return std::string(trim_end_white_space(body.substr(0, matches.back().start)));
  return std::string(line);
}

}  // namespace

// "hello   world. 3 cats" becomes "Hello world. 3 Cats.": a digit does not use up the pending
// capital, so it passes to the next letter. Empty or whitespace-only text stays empty, with no
// full stop added.
std::string normalize_sentences(std::string_view text) {
  const auto words = split_white_space(text);
  std::string out;
  out.reserve(text.size() + 1);
  bool capitalise_next = true;
  char32_t last = 0;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) {
      out.push_back(' ');
      last = ' ';
    }
    for (const char32_t c : decode_utf8(words[w])) {
      if (capitalise_next && is_alphabetic(c)) {
        if (c < 0x80) {
          out.push_back(ascii_upper(static_cast<char>(c)));
        } else {
          // An upper-case mapping can yield more than one code point, so each one is appended.
          for (const char32_t u : to_upper(c)) append_utf8(out, u);
        }
        capitalise_next = false;
      } else {
        append_utf8(out, c);
        if (is_sentence_end(c)) capitalise_next = true;
      }
      last = c;
    }
  }
  // last holds the final code point written, so text already ending in '.', '!' or '?' gets no
  // second mark.
  if (!out.empty() && !is_sentence_end(last)) out.push_back('.');
  return out;
}

// Words keep attached punctuation when compared, so "the the." keeps both. A dropped word takes
// the whitespace before it along, so "The the cat" gives "The cat" and "a a a" gives "a".
std::string remove_repeated_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string_view pending_space;
  std::string previous_lower;
  bool have_previous = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool space = is_ascii_whitespace(text[i]);
    std::size_t j = i;
    while (j < text.size() && is_ascii_whitespace(text[j]) == space) ++j;
    const auto token = text.substr(i, j - i);
    i = j;
    if (space) {
      pending_space = token;
      continue;
    }
    auto lower = lower_word(token);
    if (have_previous && lower == previous_lower) {
      pending_space = {};
      continue;
    }
    out += pending_space;
    out += token;
    pending_space = {};
    previous_lower = std::move(lower);
    have_previous = true;
  }
  // Whitespace after the last word is kept as it was.
  out += pending_space;
  return out;
}

// A dropped line disappears together with its break, so "Hello\nThank you.\n" gives "Hello\n". The
// final line feed is restored whenever the input had one.
std::string scrub_hallucinations(std::string_view text) {
  if (text.empty()) return {};
  const auto split = split_lines(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const auto line : split.lines) {
    auto kept = scrub_line(line);
    if (!kept) continue;
    if (!first) out.push_back('\n');
    out += *kept;
    first = false;
  }
  if (split.ends_with_line_feed) out.push_back('\n');
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

// The function-local static is initialised once, and C++ makes that initialisation thread-safe.
// create fails only on an empty set or an empty phrase, and the fixed list has neither.
const PhraseMatcher& hallucination_matcher() {
  static const PhraseMatcher matcher = [] {
    auto built = PhraseMatcher::create({std::begin(kHallucinationPhrases), std::end(kHallucinationPhrases)});
    if (!built) {
      log_error("hallucination phrase set is static and non-empty");
      std::abort();
    }
    return std::move(built).value();
  }();
  return matcher;
}

}  // namespace velmora
