/*
 * Implements the profile post-processing modes and their text forms. The mode and case names are
 * looked up by index in tables laid out in enum order. apply_postprocess_mode dispatches on the
 * mode: Plain runs strip_markdown, which works line by line, removes block markers, then calls
 * strip_paired_delimiter for inline emphasis and unwraps links. Code with code_mode runs
 * to_identifier, which splits on non-alphanumeric code points and rejoins the lower-cased words in
 * the chosen case. Every other combination returns the text unchanged.
 */
#include "cleanup/postprocess.h"

#include <vector>

#include "base/text.h"

namespace velmora {

namespace {

// The index order must match the enumerators of PostprocessMode and CodeCase: the parsers cast the
// found index to the enum, and the *_text functions index by the enum's value.
constexpr std::string_view kModeTexts[] = {"default", "plain", "markdown", "code"};
constexpr std::string_view kCaseTexts[] = {"snake", "camel", "kebab"};

// Reports whether the line opens with ASCII digits followed by ". ", and on success sets
// prefix_length to cover both; for example "12. x" gives 4.
bool starts_with_digits_then_dot_space(std::string_view line, std::size_t& prefix_length) {
  std::size_t i = 0;
  while (i < line.size() && is_ascii_digit(static_cast<unsigned char>(line[i]))) ++i;
  // Zero digits means no number. substr clamps at the end, so a line that is just "3." fails.
  if (i == 0 || line.substr(i, 2) != ". ") return false;
  prefix_length = i + 2;
  return true;
}

// "[label](target)" becomes "label"; an incomplete link stays as written.
std::string replace_links(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '[') {
      // The "](" and the ")" are searched for anywhere later on the line, so "[a](b) c" becomes "a
      // c" and a "[" with no "](" after it is copied as written.
      const auto middle = line.find("](", i + 1);
      if (middle != std::string_view::npos) {
        const auto close = line.find(')', middle + 2);
        if (close != std::string_view::npos) {
          out += line.substr(i + 1, middle - i - 1);
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(line[i]);
    ++i;
  }
  return out;
}

// Strips in a fixed order: leading '#' and spaces, then one list marker ("- ", "* " or "N. "),
// then one "> ", then inline delimiters, then links. For example "## - **Hi** [x](y)" becomes "Hi
// x".
std::string strip_markdown_line(std::string_view line) {
  std::size_t skip = 0;
  while (skip < line.size() && (line[skip] == '#' || line[skip] == ' ')) ++skip;
  line.remove_prefix(skip);

  std::size_t numbered = 0;
  if (line.starts_with("- ") || line.starts_with("* ")) {
    line.remove_prefix(2);
  } else if (starts_with_digits_then_dot_space(line, numbered)) {
    line.remove_prefix(numbered);
  }
  if (line.starts_with("> ")) line.remove_prefix(2);

  std::string text(line);
  // "**" and "__" are stripped before "*" and "_", so a double delimiter is removed as one pair
  // instead of being split into two single ones.
  for (const std::string_view delimiter : {"**", "__", "*", "_", "`"})
    text = strip_paired_delimiter(text, delimiter);
  return replace_links(text);
}

std::string strip_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  // A final line feed starts no further line, because the loop stops once start reaches the end.
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    auto line = text.substr(start, lf - start);
    // A carriage return is dropped only before a line feed; a trailing "\r" on the last line
    // stays.
    if (lf < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = lf + 1;
    const auto stripped = strip_markdown_line(line);
    // Empty lines before the first text are dropped; later ones stay.
    if (!out.empty()) out.push_back('\n');
    out += stripped;
  }
  return out;
}

// Words made only of ASCII are lowered byte by byte; any code point at or above 0x80 sends the
// whole word through the full lower-case mapping.
std::string lower_word(std::u32string_view word) {
  std::string utf8 = encode_utf8(word);
  for (const char32_t c : word)
    if (c >= 0x80) return to_lower(utf8);
  return ascii_lower(utf8);
}

// Any non-alphanumeric code point ends a word. "Hello, big World" gives "hello_big_world",
// "helloBigWorld" or "hello-big-world"; text with no alphanumerics gives an empty string.
std::string to_identifier(std::string_view text, CodeCase code_case) {
  std::vector<std::string> words;
  std::u32string word;
  for (const char32_t c : decode_utf8(text)) {
    if (is_alphanumeric(c)) {
      word.push_back(c);
    } else if (!word.empty()) {
      words.push_back(lower_word(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(lower_word(word));

  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i == 0) {
      out += words[i];
      continue;
    }
    switch (code_case) {
      case CodeCase::Snake:
        out += '_' + words[i];
        break;
      case CodeCase::Kebab:
        out += '-' + words[i];
        break;
      case CodeCase::Camel: {
        // Only the first code point of each later word is upper-cased, and the first word stays
        // lower. chars is never empty because only non-empty words are collected.
        const auto chars = decode_utf8(words[i]);
        out += encode_utf8(to_upper(chars.front()));
        out += encode_utf8(std::u32string_view(chars).substr(1));
        break;
      }
    }
  }
  return out;
}

}  // namespace

// Compares exactly, so "Plain" or an unknown name falls through to Default.
PostprocessMode parse_postprocess_mode(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kModeTexts); ++i)
    if (text == kModeTexts[i]) return static_cast<PostprocessMode>(i);
  return PostprocessMode::Default;
}

CodeCase parse_code_case(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kCaseTexts); ++i)
    if (text == kCaseTexts[i]) return static_cast<CodeCase>(i);
  return CodeCase::Snake;
}

// The mode must be a declared enumerator, since it indexes the table directly.
std::string_view postprocess_mode_text(PostprocessMode mode) {
  return kModeTexts[static_cast<std::size_t>(mode)];
}
std::string_view code_case_text(CodeCase code_case) {
  return kCaseTexts[static_cast<std::size_t>(code_case)];
}

// Default and Markdown return a copy unchanged, and so does Code when the dictation did not ask
// for code mode.
std::string apply_postprocess_mode(std::string_view text, PostprocessMode mode, bool code_mode,
                                   CodeCase code_case) {
  switch (mode) {
    case PostprocessMode::Plain:
      return strip_markdown(text);
    case PostprocessMode::Code:
      return code_mode ? to_identifier(text, code_case) : std::string(text);
    case PostprocessMode::Default:
    case PostprocessMode::Markdown:
      break;
  }
  return std::string(text);
}

// For example "a*b*c*d" with "*" gives "abc*d": the first pair encloses "b", and the third '*' has
// no partner. An empty delimiter returns the text at once, because find would match it at every
// offset and rest would never advance.
std::string strip_paired_delimiter(std::string_view text, std::string_view delimiter) {
  if (delimiter.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t rest = 0;
  while (true) {
    const auto open = text.find(delimiter, rest);
    if (open == std::string_view::npos) break;
    const auto close = text.find(delimiter, open + delimiter.size());
    if (close == std::string_view::npos) break;
    out += text.substr(rest, open - rest);
    out += text.substr(open + delimiter.size(), close - open - delimiter.size());
    rest = close + delimiter.size();
  }
  out += text.substr(rest);
  return out;
}

}  // namespace velmora
