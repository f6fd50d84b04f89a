#include "learning/apply_corrections.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "learning/chars.h"
#include "learning/metaphone.h"
#include "learning/stopwords.h"

namespace velmora {
namespace {

using learning::char_at;

constexpr std::size_t kPhoneticCodeLength = 4;
constexpr std::size_t kShortestContextWord = 4;
constexpr std::size_t kShortestPhoneticKey = 2;

bool is_usable(const CorrectionRow& row) {
  return row.count >= 1 && !row.wrong.empty() && !row.right.empty();
}

bool is_word_byte(unsigned char b) { return is_ascii_alnum(b) || b == '_'; }

// Lower-cases a text, with no trip through ICU for ASCII.
std::string lower_text(std::string_view text) {
  for (unsigned char b : text)
    if (b >= 0x80) return to_lower(text);
  return ascii_lower(text);
}

// The lower-case form of a text, with the piece each character became, so
// that a match found in the lower-cased text maps back to whole characters of
// the text itself. It also lists where a whole-word match may begin (no word
// character before), grouped by the first lower-cased byte, so that a row is
// checked only where it could count.
class LoweredText {
 public:
  explicit LoweredText(std::string_view text) { build(text); }

  void build(std::string_view text) {
    m_text = text;
    m_ascii =
        std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
    m_char_start.clear();
    m_piece_char.clear();
    if (m_ascii) {
      m_lower = ascii_lower(text);
    } else {
      build_pieces(text);
    }
    index_word_starts();
  }

  std::string_view text() const { return m_text; }
  const std::string& lower() const { return m_lower; }
  // Byte offset in text() of the character whose piece starts at byte
  // `offset` of lower(); -1 inside a piece.
  std::int64_t text_offset_at_piece(std::size_t offset) const {
    if (m_ascii) return static_cast<std::int64_t>(offset);
    const std::int32_t index = m_piece_char[offset];
    return index < 0 ? std::int64_t{-1} : std::int64_t{m_char_start[std::size_t(index)]};
  }
  // Offsets in lower() where a whole-word match may begin, ascending, of
  // those whose piece starts with `byte`.
  std::span<const std::uint32_t> word_starts(unsigned char byte) const {
    return std::span(m_starts).subspan(m_bucket[byte], m_bucket[byte + 1] - m_bucket[byte]);
  }

 private:
  void build_pieces(std::string_view text) {
    m_lower.clear();
    m_lower.reserve(text.size());
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = char_at(text, i);
      chars.push_back(c.code);
      m_char_start.push_back(static_cast<std::uint32_t>(i));
      i += c.size;
    }
    m_char_start.push_back(static_cast<std::uint32_t>(text.size()));
    m_piece_char.assign(1, 0);
    for (std::size_t k = 0; k < chars.size(); ++k) {
      const char32_t c = chars[k];
      if (c < 0x80) {
        m_lower.push_back(ascii_lower(static_cast<char>(c)));
      } else if (c == U'\u03A3') {
        append_utf8(m_lower, is_final_sigma(chars, k) ? U'\u03C2' : U'\u03C3');
      } else {
        for (char32_t l : to_lower(c)) append_utf8(m_lower, l);
      }
      m_piece_char.resize(m_lower.size() + 1, -1);
      m_piece_char[m_lower.size()] = static_cast<std::int32_t>(k + 1);
    }
  }

  void index_word_starts() {
    std::array<std::uint32_t, 257> count{};
    auto for_each_start = [&](auto&& visit) {
      for (std::size_t offset = 0; offset < m_lower.size(); ++offset) {
        const std::int64_t at = text_offset_at_piece(offset);
        if (at < 0) continue;
        if (at == 0 || !is_word_byte(static_cast<unsigned char>(m_text[std::size_t(at) - 1])))
          visit(static_cast<unsigned char>(m_lower[offset]), offset);
      }
    };
    for_each_start([&](unsigned char byte, std::size_t) { ++count[byte + 1]; });
    for (std::size_t b = 1; b < count.size(); ++b) count[b] += count[b - 1];
    m_bucket = count;
    m_starts.assign(count[256], 0);
    for_each_start([&](unsigned char byte, std::size_t offset) {
      m_starts[count[byte]++] = static_cast<std::uint32_t>(offset);
    });
  }

  // Capital sigma lower-cases to the final form at the end of a word: after a
  // cased letter and not before one, case-ignorable characters skipped.
  static bool is_final_sigma(const std::vector<char32_t>& chars, std::size_t k) {
    auto cased = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); };
    auto ignorable = [](char32_t c) {
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
    };
    bool after_cased = false;
    for (std::size_t j = k; j-- > 0;) {
      if (ignorable(chars[j])) continue;
      after_cased = cased(chars[j]);
      break;
    }
    if (!after_cased) return false;
    for (std::size_t j = k + 1; j < chars.size(); ++j) {
      if (ignorable(chars[j])) continue;
      return !cased(chars[j]);
    }
    return true;
  }

  std::string_view m_text;
  bool m_ascii = true;
  std::string m_lower;
  std::vector<std::uint32_t> m_char_start;  // per character, plus the end; empty for ASCII
  std::vector<std::int32_t> m_piece_char;   // per byte of m_lower, plus the end; empty for ASCII
  std::array<std::uint32_t, 257> m_bucket{};
  std::vector<std::uint32_t> m_starts;
};

// The words of a text between runs of whitespace, without building a list.
template <typename OnWord>
bool any_word(std::string_view text, OnWord&& on_word) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    const auto c = char_at(text, i);
    const bool space = is_white_space(c.code);
    if (space && start != std::string_view::npos) {
      if (on_word(text.substr(start, i - start))) return true;
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += c.size;
  }
  return start != std::string_view::npos && on_word(text.substr(start));
}

bool is_one_word(std::string_view text) {
  int words = 0;
  any_word(text, [&](std::string_view) { return ++words > 1; });
  return words == 1;
}

// std::string::find, with the first two bytes checked inline: most rows match
// nowhere, and their first byte is common.
std::size_t find_from(const std::string& haystack, const std::string& needle, std::size_t from) {
  const std::size_t n = needle.size();
  if (n == 0 || haystack.size() < n) return n == 0 ? from : std::string::npos;
  const char* base = haystack.data();
  const char* last = base + (haystack.size() - n);
  for (const char* p = base + from; p <= last;) {
    p = static_cast<const char*>(std::memchr(p, needle[0], std::size_t(last - p) + 1));
    if (p == nullptr) return std::string::npos;
    if (n == 1 || (p[1] == needle[1] && std::memcmp(p + 2, needle.data() + 2, n - 2) == 0))
      return std::size_t(p - base);
    ++p;
  }
  return std::string::npos;
}

bool context_matches_lowered(const std::string& lowered_text, const CorrectionRow& row) {
  if (!row.context || trim_white_space(*row.context).empty()) return true;
  return any_word(*row.context, [&](std::string_view word) {
    while (!word.empty() && is_ascii_punctuation(static_cast<unsigned char>(word.front())))
      word.remove_prefix(1);
    while (!word.empty() && is_ascii_punctuation(static_cast<unsigned char>(word.back())))
      word.remove_suffix(1);
    if (word.size() < kShortestContextWord || is_stopword(word)) return false;
    return find_from(lowered_text, lower_text(word), 0) != std::string::npos;
  });
}

// One row of the exact pass over the current text; none when nothing matched.
std::optional<std::string> replace_whole_matches(const LoweredText& current, const CorrectionRow& row) {
  const std::string wrong = lower_text(row.wrong);
  const std::string& lower = current.lower();
  const std::string_view text = current.text();
  std::string out;
  std::size_t copied = 0;     // bytes of text already in out
  std::size_t next_free = 0;  // matches may not overlap a replaced one
  bool replaced = false;
  auto try_match = [&](std::size_t at) {
    if (at < next_free || lower.compare(at, wrong.size(), wrong) != 0) return false;
    const std::int64_t begin = current.text_offset_at_piece(at);
    const std::int64_t end = current.text_offset_at_piece(at + wrong.size());
    if (begin < 0 || end < 0) return false;  // starts or ends inside one character's piece
    const bool free_before =
        begin == 0 || !is_word_byte(static_cast<unsigned char>(text[std::size_t(begin) - 1]));
    const bool free_after =
        std::size_t(end) == text.size() || !is_word_byte(static_cast<unsigned char>(text[std::size_t(end)]));
    if (!free_before || !free_after) return false;
    out.append(text.substr(copied, std::size_t(begin) - copied));
    out.append(row.right);
    copied = std::size_t(end);
    next_free = at + wrong.size();
    return replaced = true;
  };
  const auto first = static_cast<unsigned char>(wrong[0]);
  if (is_word_byte(first)) {
    // A match that counts has no word character before it.
    for (std::uint32_t at : current.word_starts(first)) try_match(at);
  } else {
    for (std::size_t at = find_from(lower, wrong, 0); at != std::string::npos;
         at = find_from(lower, wrong, at + 1))
      try_match(at);
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Non-alphanumeric characters off both ends.
std::string_view phonetic_key(std::string_view word) {
  while (!word.empty()) {
    const auto start = learning::char_start_before(word, word.size());
    if (is_alphanumeric(char_at(word, start).code)) break;
    word = word.substr(0, start);
  }
  while (!word.empty()) {
    const auto c = char_at(word, 0);
    if (is_alphanumeric(c.code)) break;
    word.remove_prefix(c.size);
  }
  return word;
}

std::string phonetic_code(std::string_view key) {
  if (key.size() < kShortestPhoneticKey) return {};
  return metaphone(key, kPhoneticCodeLength);
}

// Chooses among rows of one code; `gate(row)` is the context test on the text
// as it entered the phonetic pass.
template <typename Gate>
const CorrectionRow* choose_phonetic(std::string_view word, std::span<const CorrectionRow* const> candidates,
                                     Gate&& gate) {
  const CorrectionRow* best = nullptr;
  for (const CorrectionRow* row : candidates) {
    if (ascii_iequals(row->right, word)) continue;
    if (!gate(*row)) continue;
    if (best == nullptr || row->count >= best->count) best = row;
  }
  return best;
}

// The phonetic index: usable one-word rows by code, in the order of `rows`.
// A code has at most 4 characters, so it packs into one integer key.
class PhoneticIndex {
 public:
  explicit PhoneticIndex(const std::vector<CorrectionRow>& rows) {
    for (const CorrectionRow& row : rows) {
      if (!is_usable(row) || !is_one_word(row.wrong)) continue;
      if (const auto key = packed_code(phonetic_key(row.wrong))) m_entries.push_back({*key, &row});
    }
    std::stable_sort(m_entries.begin(), m_entries.end(),
                     [](const Entry& a, const Entry& b) { return a.code < b.code; });
    m_rows.reserve(m_entries.size());
    for (const Entry& e : m_entries) m_rows.push_back(e.row);
  }

  bool empty() const { return m_entries.empty(); }

  // The rows of the word's code, in the order of `rows`; empty when none.
  std::span<const CorrectionRow* const> rows_sounding_like(std::string_view key) const {
    const auto code = packed_code(key);
    if (!code) return {};
    const auto range = std::equal_range(m_entries.begin(), m_entries.end(), Entry{*code, nullptr},
                                        [](const Entry& a, const Entry& b) { return a.code < b.code; });
    return std::span(m_rows).subspan(std::size_t(range.first - m_entries.begin()),
                                     std::size_t(range.second - range.first));
  }

 private:
  struct Entry {
    std::uint32_t code;
    const CorrectionRow* row;
  };

  // None when the key is too short or has no code.
  static std::optional<std::uint32_t> packed_code(std::string_view key) {
    const std::string code = phonetic_code(key);
    if (code.empty()) return std::nullopt;
    std::uint32_t packed = 0;
    for (char c : code) packed = (packed << 8) | static_cast<unsigned char>(c);
    return packed;
  }

  std::vector<Entry> m_entries;
  std::vector<const CorrectionRow*> m_rows;
};

std::string phonetic_pass(const LoweredText& current, const std::vector<CorrectionRow>& rows) {
  const PhoneticIndex index(rows);
  const std::string_view text = current.text();
  if (index.empty()) return std::string(text);

  // Context answers per row, computed on first need: -1 unknown, 0 or 1.
  std::vector<std::int8_t> gate_answers(rows.size(), -1);
  auto gate = [&](const CorrectionRow& row) {
    std::int8_t& answer = gate_answers[std::size_t(&row - rows.data())];
    if (answer < 0) answer = context_matches_lowered(current.lower(), row) ? 1 : 0;
    return answer == 1;
  };

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto first = char_at(text, i);
    if (!is_alphanumeric(first.code)) {
      out.append(text.substr(i, first.size));
      i += first.size;
      continue;
    }
    std::size_t end = i + first.size;
    while (end < text.size()) {
      const auto c = char_at(text, end);
      if (!is_alphanumeric(c.code) && c.code != U'\'') break;
      end += c.size;
    }
    const std::string_view word = text.substr(i, end - i);
    i = end;
    const auto candidates = index.rows_sounding_like(phonetic_key(word));
    const CorrectionRow* chosen = candidates.empty() ? nullptr : choose_phonetic(word, candidates, gate);
    out.append(chosen ? std::string_view(chosen->right) : word);
  }
  return out;
}

}  // namespace

bool context_matches(std::string_view text, const CorrectionRow& row) {
  if (!row.context || trim_white_space(*row.context).empty()) return true;
  return context_matches_lowered(LoweredText(text).lower(), row);
}

const CorrectionRow* best_phonetic_candidate(std::string_view word,
                                             std::span<const CorrectionRow* const> candidates,
                                             std::string_view text) {
  std::optional<std::string> lowered;
  return choose_phonetic(word, candidates, [&](const CorrectionRow& row) {
    if (!lowered) lowered = LoweredText(text).lower();
    return context_matches_lowered(*lowered, row);
  });
}

std::string apply_corrections(std::string_view input, const std::vector<CorrectionRow>& rows,
                              bool phonetic_match) {
  // Transcripts arrive as valid UTF-8; anything else is made valid once here.
  std::string text = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
  LoweredText current(text);
  for (const CorrectionRow& row : rows) {
    if (!is_usable(row) || !context_matches_lowered(current.lower(), row)) continue;
    if (auto replaced = replace_whole_matches(current, row)) {
      text = std::move(*replaced);
      current.build(text);
    }
  }
  if (!phonetic_match) return text;
  return phonetic_pass(current, rows);
}

}  // namespace velmora
