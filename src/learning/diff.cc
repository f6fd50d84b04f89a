/*
 * Splits both texts into words, runs a Myers diff over them, and feeds each step to PairBuilder.
 * PairBuilder gathers the deletions and insertions between two equal words into one group and
 * turns each group into a pair whose context comes from the edited text. The two predicates then
 * sort the pairs into corrections and vocabulary candidates.
 */
#include "learning/diff.h"

#include <algorithm>
#include <span>

#include "base/myers.h"
#include "base/text.h"
#include "learning/stopwords.h"

namespace velmora {
namespace {

std::string join_words(std::span<const std::string> words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Collects one run of changes between two equal words and turns it into a pair.
class PairBuilder {
 public:
  PairBuilder(const std::vector<std::string>& edited_tokens, std::size_t window)
      : m_new(edited_tokens), m_window(window) {}

  // An equal word closes the open group. m_position counts words of the edited text, so it moves
  // here and on each insertion but never on a deletion.
  void equal() {
    flush();
    ++m_position;
    m_group_start = m_position;
  }
  void deleted(const std::string& token) {
    start_group_if_empty();
    m_deleted.push_back(token);
  }
  void inserted(const std::string& token) {
    start_group_if_empty();
    m_inserted.push_back(token);
    ++m_position;
  }

  std::vector<DiffPair> finish() {
    flush();
    return std::move(m_pairs);
  }

 private:
  void start_group_if_empty() {
    // A group starts at the edited-text position of its first change, whether that change is a
    // deletion or an insertion.
    if (m_deleted.empty() && m_inserted.empty()) m_group_start = m_position;
  }

  void flush() {
    if (m_deleted.empty() && m_inserted.empty()) return;
    std::string wrong = join_words(m_deleted);
    std::string right = join_words(m_inserted);
    // Pairs that differ only in letter case are dropped, but their group is still cleared below.
    const bool case_only = !wrong.empty() && !right.empty() && to_lower(wrong) == to_lower(right);
    if (!case_only) {
      const std::size_t n = m_new.size();
      // With window 4, group start 2 and one inserted word: from is 0 because 2 is not above 4,
      // and to is min(n, 7), so the context is edited words 0 through 6.
      const std::size_t from = m_group_start > m_window ? m_group_start - m_window : 0;
      const std::size_t to = std::min(n, m_group_start + m_inserted.size() + m_window);
      std::string context = from < to ? join_words(std::span(m_new).subspan(from, to - from)) : std::string();
      m_pairs.push_back({std::move(wrong), std::move(right), std::move(context)});
    }
    m_deleted.clear();
    m_inserted.clear();
  }

  const std::vector<std::string>& m_new;
  const std::size_t m_window;
  std::size_t m_position = 0;
  std::size_t m_group_start = 0;
  std::vector<std::string> m_deleted, m_inserted;
  std::vector<DiffPair> m_pairs;
};

}  // namespace

std::vector<std::string> diff_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (std::string_view piece : split_white_space(text)) {
    while (!piece.empty() && is_ascii_punctuation(static_cast<unsigned char>(piece.front())))
      piece.remove_prefix(1);
    while (!piece.empty() && is_ascii_punctuation(static_cast<unsigned char>(piece.back())))
      piece.remove_suffix(1);
    if (!piece.empty()) tokens.emplace_back(piece);
  }
  return tokens;
}

std::vector<DiffPair> diff_pairs(std::string_view pasted, std::string_view edited, std::size_t window) {
  const std::vector<std::string> old_tokens = diff_tokens(pasted);
  const std::vector<std::string> new_tokens = diff_tokens(edited);
  // Texts that differ only in whitespace or edge punctuation give the same tokens, skip the diff
  // and yield no pairs.
  if (old_tokens == new_tokens) return {};

  PairBuilder builder(new_tokens, window);
  for (const DiffStep& step : myers_diff<std::string>(old_tokens, new_tokens)) {
    switch (step.op) {
      case DiffOp::Equal:
        builder.equal();
        break;
      case DiffOp::Delete:
        builder.deleted(old_tokens[step.old_index]);
        break;
      case DiffOp::Insert:
        builder.inserted(new_tokens[step.new_index]);
        break;
    }
  }
  return builder.finish();
}

bool is_correction(const DiffPair& pair) { return !pair.wrong.empty(); }

bool is_vocabulary_candidate(const DiffPair& pair) {
  const std::string_view term = trim_white_space(pair.right);
  if (term.empty() || term.find(' ') != std::string_view::npos) return false;
  if (utf8_length(term) < 3 || is_stopword(term)) return false;
  // The word needs an ASCII capital somewhere, so a lowercase or non-ASCII-only term never
  // qualifies.
  return std::any_of(term.begin(), term.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace velmora
