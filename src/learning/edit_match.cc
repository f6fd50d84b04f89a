#include "learning/edit_match.h"

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <utility>

#include "base/similarity.h"
#include "base/text.h"

namespace velmora {
namespace {

constexpr std::size_t kShortPaste = 9;           // characters
constexpr std::size_t kLargestCapture = 10'000;  // characters, trimmed

std::size_t chars_of(std::string_view text) { return utf8_length(text); }

// The pieces between separators, each trimmed, blank ones dropped;
// `next(text, from)` gives the position and length of the next separator.
template <typename NextSeparator>
std::vector<std::string_view> trimmed_pieces(std::string_view text, NextSeparator&& next) {
  std::vector<std::string_view> pieces;
  auto add = [&](std::string_view piece) {
    piece = trim_white_space(piece);
    if (!piece.empty()) pieces.push_back(piece);
  };
  std::size_t start = 0;
  for (auto [at, length] = next(text, start); at != std::string_view::npos;
       std::tie(at, length) = next(text, start)) {
    add(text.substr(start, at - start));
    start = at + length;
  }
  add(text.substr(start));
  return pieces;
}

// Split at every line feed and every carriage return.
std::vector<std::string_view> lines_of(std::string_view text) {
  return trimmed_pieces(text, [](std::string_view t, std::size_t from) {
    return std::pair{t.find_first_of("\r\n", from), std::size_t{1}};
  });
}

// Split at every two line feeds in a row.
std::vector<std::string_view> paragraphs_of(std::string_view text) {
  return trimmed_pieces(text, [](std::string_view t, std::size_t from) {
    return std::pair{t.find("\n\n", from), std::size_t{2}};
  });
}

// How many times each text (whitespace-collapsed) occurs.
using TextCounts = std::map<std::string, std::size_t, std::less<>>;

// The capture's candidates and where each comes from: the whole text, its
// lines, its paragraphs.
enum class Cut { Whole, Line, Paragraph };
struct Candidate {
  std::string_view text;
  Cut cut;
};

std::vector<Candidate> candidates_of(std::string_view trimmed) {
  std::vector<Candidate> candidates{{trimmed, Cut::Whole}};
  for (std::string_view line : lines_of(trimmed)) candidates.push_back({line, Cut::Line});
  for (std::string_view paragraph : paragraphs_of(trimmed)) candidates.push_back({paragraph, Cut::Paragraph});
  return candidates;
}

// The pieces of the field as it stood before, by cut: a candidate equal to
// one of them (as often as it occurred) is text the user did not write.
class TextsBefore {
 public:
  explicit TextsBefore(const std::optional<std::string>& before) {
    if (!before) return;
    for (const Candidate& piece : candidates_of(trim_white_space(*before)))
      ++m_counts[static_cast<int>(piece.cut)][collapse_whitespace(piece.text)];
  }

  // Whether `collapsed`, cut as `cut`, stood there; each piece answers once.
  bool take(Cut cut, const std::string& collapsed) {
    TextCounts& counts = m_counts[static_cast<int>(cut)];
    auto found = counts.find(collapsed);
    if (found == counts.end() || found->second == 0) return false;
    --found->second;
    return true;
  }

 private:
  TextCounts m_counts[3];
};

// Whether another paste is closer to `collapsed` than the paste itself is
// at `own_ratio`; a later paste also when it is as close.
bool closer_to_another_paste(const std::string& collapsed, double own_ratio,
                             const std::vector<std::string>& earlier, const std::vector<std::string>& later) {
  for (const std::string& paste : earlier)
    if (similarity_ratio(paste, collapsed) > own_ratio) return true;
  for (const std::string& paste : later)
    if (similarity_ratio(paste, collapsed) >= own_ratio) return true;
  return false;
}

std::vector<std::string> collapsed_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.push_back(collapse_whitespace(text));
  return out;
}

}  // namespace

EditSearch find_edited_text(std::string_view pasted_text, std::string_view captured,
                            const OtherTexts& others) {
  EditSearch search;
  const std::string reference = collapse_whitespace(pasted_text);
  if (reference.empty()) return search;
  const std::string_view trimmed = trim_white_space(captured);
  if (trimmed.empty() || chars_of(trimmed) > kLargestCapture) return search;

  // The whole capture, then its lines, then its paragraphs compete.
  TextsBefore before(others.before);
  const std::vector<std::string> earlier = collapsed_all(others.earlier_pastes);
  const std::vector<std::string> later = collapsed_all(others.later_pastes);
  const std::size_t reference_chars = chars_of(reference);
  for (const Candidate& candidate : candidates_of(trimmed)) {
    const std::string collapsed = collapse_whitespace(candidate.text);
    if (before.take(candidate.cut, collapsed)) {
      ++search.stood_before;
      continue;
    }
    if (!is_plausible_length(reference_chars, candidate.text)) continue;
    auto found = candidate_edited_text(reference, candidate.text);
    if (found && closer_to_another_paste(collapsed, found->ratio, earlier, later)) {
      ++search.of_others;
      continue;
    }
    if (found && (!search.best || found->ratio >= search.best->ratio)) search.best = std::move(found);
  }
  return search;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool contains_paste_chunk(std::string_view pasted_text, std::string_view captured) {
  const std::string_view paste = trim_white_space(pasted_text);
  const std::string_view capture = trim_white_space(captured);
  if (paste.empty() || capture.empty()) return false;

  // Byte offset of every character of the paste, and its end.
  std::vector<std::size_t> at;
  std::size_t offset = 0;
  for (char32_t c : decode_utf8(paste)) {
    at.push_back(offset);
    std::string encoded;
    append_utf8(encoded, c);
    offset += encoded.size();
  }
  const std::size_t n = at.size();
  at.push_back(paste.size());
  if (n < kShortPaste) return capture.find(paste) != std::string_view::npos;

  const std::size_t window = std::max<std::size_t>(8, n / 3);
  const std::size_t step = window / 2;
  for (std::size_t start = 0; start + window <= n; start += step) {
    const std::string_view chunk = paste.substr(at[start], at[start + window] - at[start]);
    if (trim_white_space(chunk).empty()) continue;
    if (capture.find(chunk) != std::string_view::npos) return true;
  }
  return false;
}

bool is_plausible_length(std::size_t reference_chars, std::string_view candidate) {
  const std::size_t c = chars_of(collapse_whitespace(candidate));
  return reference_chars / 2 <= c && c <= std::max<std::size_t>(16, 2 * reference_chars);
}

std::optional<EditCandidate> candidate_edited_text(std::string_view reference, std::string_view candidate) {
  const std::string collapsed = collapse_whitespace(candidate);
  if (collapsed == reference) return std::nullopt;  // nothing was edited
  const double ratio = similarity_ratio(reference, collapsed);
  if (ratio < kEditSimilarity) return std::nullopt;
  return EditCandidate{ratio, std::string(candidate)};
}

const DiffPair& select_sample_pair(std::span<const DiffPair> pairs) {
  const DiffPair* best = nullptr;
  const DiffPair* first_learned = nullptr;
  for (const DiffPair& pair : pairs) {
    if (!is_correction(pair)) continue;
    if (!first_learned) first_learned = &pair;
    if (trim_white_space(pair.right).empty()) continue;
    if (best == nullptr || pair.right.size() >= best->right.size()) best = &pair;
  }
  if (best) return *best;
  return first_learned ? *first_learned : pairs.front();
}

}  // namespace velmora
