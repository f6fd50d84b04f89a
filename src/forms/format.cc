#include "forms/format.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <locale>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace velmora {

namespace {

struct KeywordList {
  FieldKind kind;
  std::vector<std::string_view> keywords;
};

// Tested in this order. A keyword is matched as whole words of the field
// ("age" is not in "message", "cc-num" is "cc" then "num"); the spaces in
// " mobile", "mobile " and " link" only ever stood for a word's edge.
const KeywordList kKeywordLists[] = {
    {FieldKind::CreditCard, {"card number", "cardnumber", "cc-num", "ccnum", "credit card"}},
    {FieldKind::Zip, {"zip", "postal", "postcode", "post code"}},
    {FieldKind::Phone, {"phone", "tel", " mobile", "mobile ", "mobile number"}},
    {FieldKind::Email, {"email", "e-mail", "e mail"}},
    {FieldKind::Url, {"website", "homepage", "url", " link"}},
    {FieldKind::Date, {"date", "birth", "dob", "expiry", "expiration", "expires", "deadline"}},
    {FieldKind::Number, {"amount", "qty", "quantity", "age", "year"}},
};

struct Replacement {
  std::string_view pattern;
  std::string_view replacement;
};

constexpr Replacement kSpokenSymbols[] = {
    {" underscore ", "_"}, {" hyphen ", "-"}, {" dash ", "-"}, {" slash ", "/"},
    {" colon ", ":"},      {" dot ", "."},    {" at ", "@"},   {" at-", "@"},
};

constexpr Replacement kNumberWords[] = {
    {"zero", "0"},        {"oh", "0"},       {"one", "1"},      {"two", "2"},        {"three", "3"},
    {"four", "4"},        {"five", "5"},     {"six", "6"},      {"seven", "7"},      {"eight", "8"},
    {"nine", "9"},        {"ten", "10"},     {"eleven", "11"},  {"twelve", "12"},    {"thirteen", "13"},
    {"fourteen", "14"},   {"fifteen", "15"}, {"sixteen", "16"}, {"seventeen", "17"}, {"eighteen", "18"},
    {"nineteen", "19"},   {"twenty", "20"},  {"thirty", "30"},  {"forty", "40"},     {"fifty", "50"},
    {"sixty", "60"},      {"seventy", "70"}, {"eighty", "80"},  {"ninety", "90"},    {"hundred", "100"},
    {"thousand", "1000"},
};

struct DatePattern {
  const char* format;
  bool year_first;  // where the four-digit year stands
};

constexpr DatePattern kDatePatterns[] = {
    {"%Y-%m-%d", true},  {"%m/%d/%Y", false},  {"%d/%m/%Y", false}, {"%B %d, %Y", false},
    {"%d %B %Y", false}, {"%b %d, %Y", false}, {"%Y/%m/%d", true},
};

constexpr std::string_view kClosingPunctuation = ".,;:!?";

std::string_view trim_closing_punctuation(std::string_view text) {
  const auto end = text.find_last_not_of(kClosingPunctuation);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

bool is_digit_byte(char c) { return is_ascii_digit(static_cast<unsigned char>(c)); }

std::string lower_key(std::string_view word);

// The date library takes one to four digits for %Y; a dictated "1/2/26" must not
// become the year 26.
bool has_four_digit_year(std::string_view text, bool year_first) {
  std::size_t digits = 0;
  if (year_first) {
    while (digits < text.size() && is_digit_byte(text[digits])) ++digits;
  } else {
    while (digits < text.size() && is_digit_byte(text[text.size() - 1 - digits])) ++digits;
  }
  return digits == 4;
}

std::optional<date::year_month_day> parse_date(std::string_view text, const DatePattern& pattern) {
  if (!has_four_digit_year(text, pattern.year_first)) return std::nullopt;
  std::istringstream in{std::string(text)};
  // Month names in English whatever the process locale says.
  in.imbue(std::locale::classic());
  date::year_month_day ymd{};
  in >> date::parse(pattern.format, ymd);
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || !ymd.ok()) return std::nullopt;
  return ymd;
}

std::string format_date(std::string_view text) {
  const auto u = trim_closing_punctuation(text);
  for (const auto& pattern : kDatePatterns) {
    if (const auto ymd = parse_date(u, pattern)) {
      return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd->year()),
                         static_cast<unsigned>(ymd->month()), static_cast<unsigned>(ymd->day()));
    }
  }
  return std::string(u);
}

std::string format_address(std::string_view text) {
  const auto symbols = replace_spoken_symbols(to_lower(text));
  std::string out;
  out.reserve(symbols.size());
  for (const char32_t c : decode_utf8(symbols))
    if (!is_white_space(c)) append_utf8(out, c);
  out.resize(trim_closing_punctuation(out).size());
  return out;
}

// The number begins with "+" (typed or said as "plus"): an international one.
bool is_international(std::string_view text) {
  if (text.starts_with('+')) return true;
  const auto words = split_white_space(text);
  return !words.empty() && lower_key(words.front()) == "plus";
}

std::string format_phone(std::string_view text) {
  const auto d = extract_digits(text);
  if (is_international(text)) {
    if (d.empty()) return {};
    if (d.size() == 11 && d.front() == '1')
      return fmt::format("+1-{}-{}-{}", d.substr(1, 3), d.substr(4, 3), d.substr(7));
    return "+" + d;
  }
  if (d.size() == 10) return fmt::format("{}-{}-{}", d.substr(0, 3), d.substr(3, 3), d.substr(6));
  if (d.size() == 11 && d.front() == '1')
    return fmt::format("1-{}-{}-{}", d.substr(1, 3), d.substr(4, 3), d.substr(7));
  return d;
}

std::string format_number(std::string_view text) {
  std::string out;
  bool seen_point = false;
  bool seen_digit = false;
  for (const char c : number_words_to_digits(text)) {
    if (is_digit_byte(c)) {
      out.push_back(c);
      seen_digit = true;
    } else if (c == '.' && !seen_point) {
      out.push_back(c);
      seen_point = true;
    }
  }
  // A lone "." would replace a whole dictation that only mentioned a keyword;
  // no digit means nothing to format.
  if (!seen_digit) return {};
  return out;
}

std::string format_card(std::string_view text) {
  const auto d = extract_digits(text);
  std::string out;
  for (std::size_t i = 0; i < d.size(); i += 4) {
    if (i > 0) out.push_back(' ');
    out += d.substr(i, 4);
  }
  return out;
}

// The word without non-alphanumeric characters at its ends, lower-cased.
std::string lower_key(std::string_view word) {
  const bool ascii =
      std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::size_t start = 0;
    std::size_t end = word.size();
    while (start < end && !is_ascii_alnum(static_cast<unsigned char>(word[start]))) ++start;
    while (end > start && !is_ascii_alnum(static_cast<unsigned char>(word[end - 1]))) --end;
    return ascii_lower(word.substr(start, end - start));
  }
  const auto chars = decode_utf8(word);
  std::size_t start = 0;
  std::size_t end = chars.size();
  while (start < end && !is_alphanumeric(chars[start])) ++start;
  while (end > start && !is_alphanumeric(chars[end - 1])) --end;
  return to_lower(encode_utf8(std::u32string_view(chars).substr(start, end - start)));
}

std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  return joined;
}

}  // namespace

std::string_view field_kind_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::Email:
      return "email";
    case FieldKind::Phone:
      return "phone";
    case FieldKind::Url:
      return "url";
    case FieldKind::Date:
      return "date";
    case FieldKind::Number:
      return "number";
    case FieldKind::Zip:
      return "zip";
    case FieldKind::CreditCard:
      return "credit-card";
    case FieldKind::Plain:
      break;
  }
  return "";
}

FieldKind detect_field_kind(const FocusedField& field) {
  if (field.is_password) return FieldKind::Plain;
  const auto words = " " + join_words(field_words(field)) + " ";
  for (const auto& list : kKeywordLists)
    for (const auto keyword : list.keywords)
      if (words.find(" " + join_words(text_words(keyword)) + " ") != std::string::npos) return list.kind;
  return has_number_token(words) ? FieldKind::Number : FieldKind::Plain;
}

std::string format_for_field(FieldKind kind, std::string_view text) {
  const auto t = trim_white_space(text);
  if (t.empty()) return {};
  std::string r;
  switch (kind) {
    case FieldKind::Email:
    case FieldKind::Url:
      r = format_address(t);
      break;
    case FieldKind::Phone:
      r = format_phone(t);
      break;
    case FieldKind::Date:
      r = format_date(t);
      break;
    case FieldKind::Number:
      r = format_number(t);
      break;
    case FieldKind::Zip:
      r = extract_digits(t).substr(0, 5);
      break;
    case FieldKind::CreditCard:
      r = format_card(t);
      break;
    case FieldKind::Plain:
      r = std::string(t);
      break;
  }
  if (trim_white_space(r).empty()) return std::string(t);
  return r;
}

std::string replace_spoken_symbols(std::string_view text) {
  std::string padded;
  padded.reserve(text.size() + 2);
  padded.push_back(' ');
  padded += text;
  padded.push_back(' ');
  for (const auto& symbol : kSpokenSymbols) {
    // No replacement holds a character of its own pattern, so a replacement
    // cannot complete an occurrence further left: resuming at the replacement
    // finds the same leftmost occurrence a search from the start would.
    std::size_t at = 0;
    while ((at = padded.find(symbol.pattern, at)) != std::string::npos) {
      padded.replace(at, symbol.pattern.size(), symbol.replacement);
    }
  }
  return std::string(trim_white_space(padded));
}

std::string number_words_to_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const auto word : split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    const auto key = lower_key(word);
    const auto number = std::find_if(std::begin(kNumberWords), std::end(kNumberWords),
                                     [&](const Replacement& entry) { return entry.pattern == key; });
    if (number != std::end(kNumberWords)) {
      out += number->replacement;
    } else {
      out += word;
    }
  }
  return out;
}

std::string extract_digits(std::string_view text) {
  std::string out;
  for (const char c : number_words_to_digits(text))
    if (is_digit_byte(c)) out.push_back(c);
  return out;
}

bool has_number_token(std::string_view descriptor) {
  std::u32string piece;
  for (const char32_t c : decode_utf8(descriptor)) {
    if (is_alphanumeric(c)) {
      piece.push_back(c);
      continue;
    }
    if (piece == U"number") return true;
    piece.clear();
  }
  return piece == U"number";
}

}  // namespace velmora
