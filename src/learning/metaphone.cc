#include "learning/metaphone.h"

#include <vector>

#include "base/text.h"

namespace velmora {
namespace {

bool is_vowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }
bool is_front_vowel(char c) { return c == 'E' || c == 'I' || c == 'Y'; }

// The word as upper-case ASCII letters; `at(i)` is '\0' outside it, so the
// rules can look around freely.
class Letters {
 public:
  // A doubled letter sounds once; C is the exception (ACCENT has K and S).
  explicit Letters(std::string_view word) {
    for (char c : word) {
      if (!is_ascii_alpha(static_cast<unsigned char>(c))) continue;
      c = ascii_upper(c);
      if (c != 'C' && !m_letters.empty() && m_letters.back() == c) continue;
      m_letters.push_back(c);
    }
  }
  std::size_t size() const { return m_letters.size(); }
  char at(std::ptrdiff_t i) const {
    return i < 0 || i >= static_cast<std::ptrdiff_t>(m_letters.size()) ? '\0' : m_letters[std::size_t(i)];
  }
  bool is_last(std::ptrdiff_t i) const { return i + 1 == static_cast<std::ptrdiff_t>(m_letters.size()); }

 private:
  std::string m_letters;
};

}  // namespace

std::string metaphone(std::string_view word, std::size_t max_length) {
  const Letters w(word);
  std::string code;
  if (w.size() == 0 || max_length == 0) return code;

  const auto n = static_cast<std::ptrdiff_t>(w.size());
  std::ptrdiff_t i = 0;
  std::ptrdiff_t vowel_kept_at = 0;  // only a leading vowel is written
  // Silent first letters: KN, GN, PN, WR and AE sound like their second letter.
  const char a = w.at(0), b = w.at(1);
  if ((b == 'N' && (a == 'K' || a == 'G' || a == 'P')) || (a == 'W' && b == 'R') || (a == 'A' && b == 'E')) {
    i = vowel_kept_at = 1;
  } else if (a == 'X') {
    code += 'S';
    i = 1;
  } else if (a == 'W' && b == 'H') {
    code += 'W';
    i = 2;
  }

  for (; i < n && code.size() < max_length; ++i) {
    const char c = w.at(i);
    const char prev = w.at(i - 1);
    const char next = w.at(i + 1);
    const char after = w.at(i + 2);

    switch (c) {
      case 'A':
      case 'E':
      case 'I':
      case 'O':
      case 'U':
        if (i == vowel_kept_at) code += c;
        break;
      case 'B':
        if (!(prev == 'M' && w.is_last(i))) code += 'B';
        break;
      case 'C':
        if (next == 'I' && after == 'A') {
          code += 'X';
        } else if (next == 'H') {
          code += prev == 'S' ? 'K' : 'X';
          ++i;
        } else if (is_front_vowel(next)) {
          if (prev != 'S') code += 'S';
        } else {
          code += 'K';  // a K after it is then silent
        }
        break;
      case 'D':
        if (next == 'G' && is_front_vowel(after)) {
          code += 'J';
          ++i;
        } else {
          code += 'T';
        }
        break;
      case 'G':
        if (next == 'H' && !(w.is_last(i + 1) || is_vowel(after))) break;  // KNIGHT
        if (next == 'N' && (w.is_last(i + 1) || (after == 'E' && w.at(i + 3) == 'D' && w.is_last(i + 3))))
          break;  // SIGN, SIGNED
        if (is_front_vowel(next))
          code += 'J';
        else
          code += 'K';
        break;
      case 'H':
        // After these letters H belongs to a pair read above or is silent.
        if (prev == 'C' || prev == 'G' || prev == 'P' || prev == 'S' || prev == 'T') break;
        if (is_vowel(prev) && !is_vowel(next)) break;
        code += 'H';
        break;
      case 'K':
        if (prev != 'C') code += 'K';
        break;
      case 'P':
        code += next == 'H' ? 'F' : 'P';
        break;
      case 'Q':
        code += 'K';
        break;
      case 'S':
        if (next == 'H' || (next == 'I' && (after == 'O' || after == 'A')))
          code += 'X';
        else
          code += 'S';
        break;
      case 'T':
        if (next == 'I' && (after == 'O' || after == 'A'))
          code += 'X';
        else if (next == 'H')
          code += '0';
        else if (!(next == 'C' && after == 'H'))
          code += 'T';
        break;
      case 'V':
        code += 'F';
        break;
      case 'W':
      case 'Y':
        if (is_vowel(next)) code += c;
        break;
      case 'X':
        code += "KS";
        break;
      case 'Z':
        code += 'S';
        break;
      default:  // F, J, L, M, N, R
        code += c;
        break;
    }
  }
  if (code.size() > max_length) code.resize(max_length);
  return code;
}

}  // namespace velmora
