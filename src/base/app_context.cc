/*
 * Breaks field texts into lower-cased words and joins a field's texts into one lower-cased
 * descriptor. Words end at any character that is not a letter or digit, where a lower-case letter
 * meets an upper-case one and where letters meet digits; case is judged by comparing a character
 * with its case-mapped text.
 */
#include "base/app_context.h"

#include "base/text.h"

namespace velmora {

namespace {

// A character is lower-case when upper-casing changes it; uncased characters such as digits are
// neither lower nor upper.
bool is_lower_case(char32_t c) { return to_upper(c) != std::u32string(1, c); }
bool is_upper_case(char32_t c) { return to_lower(c) != std::u32string(1, c); }

// Within a run of letters and digits: "userAge", "phone2", "2fa".
bool starts_word_after(char32_t previous, char32_t c) {
  // "phone2" splits at the digit, and "2fa" gives "2" and "fa".
  if (is_numeric(previous) != is_numeric(c)) return true;
  // Only an upper after a lower splits: "userAge" gives "user" and "age", while "HTTPServer" stays
  // one word, "httpserver".
  return is_upper_case(c) && is_lower_case(previous);
}

void append_words(std::string_view text, std::vector<std::string>& words) {
  std::u32string word;
  const auto end_word = [&] {
    // Runs with no characters add nothing, so "a--b" gives just "a" and "b".
    if (!word.empty()) words.push_back(to_lower(encode_utf8(word)));
    word.clear();
  };
  for (const char32_t c : decode_utf8(text)) {
    if (!is_alphanumeric(c)) {
      end_word();
      continue;
    }
    if (!word.empty() && starts_word_after(word.back(), c)) end_word();
    word.push_back(c);
  }
  end_word();
}

}  // namespace

std::string field_descriptor(const FocusedField& field) {
  return to_lower(field.name) + ' ' + to_lower(field.help_text) + ' ' + to_lower(field.automation_id) + ' ' +
         to_lower(field.control_type);
}

std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> words;
  append_words(text, words);
  return words;
}

std::vector<std::string> field_words(const FocusedField& field) {
  std::vector<std::string> words;
  for (const std::string* text : {&field.name, &field.help_text, &field.automation_id, &field.control_type})
    append_words(*text, words);
  return words;
}

}  // namespace velmora
