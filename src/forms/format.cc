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

// Where a keyword may stand among the field's words. Most keywords may begin
// a longer word ("tel" in "telephone", "date" in "dateofbirth"); only those
// that end no ordinary word may also end one ("homephone", "billingzip").
enum class KeywordPlace {
  Begins,
  BeginsOrEnds,
  Whole,
};

struct Keyword {
  std::string_view words;  // as field_words cuts them: "e-mail" is "e mail"
  KeywordPlace place;
};

struct KeywordList {
  FieldKind kind;
  std::vector<Keyword> keywords;
};

using enum KeywordPlace;

// Tested in this order.
const KeywordList kKeywordLists[] = {
    // "ccnum" never ends a word: "accnum" is an account number.
    {FieldKind::CreditCard,
     {{"card number", BeginsOrEnds},
      {"cardnumber", BeginsOrEnds},
      {"cc num", Begins},
      {"ccnum", Begins},
      {"credit card", Begins}}},
    {FieldKind::Zip,
     {{"zip", BeginsOrEnds}, {"postal", BeginsOrEnds}, {"postcode", BeginsOrEnds}, {"post code", Begins}}},
    // "tel" and "mobile" end "hotel" and "automobile".
    {FieldKind::Phone, {{"phone", BeginsOrEnds}, {"tel", Begins}, {"mobile", Begins}}},
    {FieldKind::Email, {{"email", BeginsOrEnds}, {"e mail", Begins}}},
    // "link" ends "blink".
    {FieldKind::Url,
     {{"website", BeginsOrEnds}, {"homepage", BeginsOrEnds}, {"url", BeginsOrEnds}, {"link", Begins}}},
    // "date" ends "update" and "candidate", "birth" ends "placeofbirth", no date.
    {FieldKind::Date,
     {{"date", Begins},
      {"birth", Begins},
      {"dob", BeginsOrEnds},
      {"expiry", BeginsOrEnds},
      {"expiration", BeginsOrEnds},
      {"expires", BeginsOrEnds},
      {"deadline", BeginsOrEnds}}},
    // "age" also begins "agent" and "agency" and ends "message" and "page".
    {FieldKind::Number,
     {{"amount", BeginsOrEnds},
      {"qty", BeginsOrEnds},
      {"quantity", BeginsOrEnds},
      {"age", Whole},
      {"year", BeginsOrEnds}}},
};

struct Replacement {
  std::string_view pattern;
  std::string_view replacement;
};

constexpr Replacement kSpokenSymbols[] = {
    {" underscore ", "_"}, {" hyphen ", "-"}, {" dash ", "-"}, {" slash ", "/"},
    {" colon ", ":"},      {" dot ", "."},    {" at ", "@"},   {" at-", "@"},
};

// How a number word takes part in a number said in words.
enum class NumberRole { Zero, Unit, Teen, Tens, Hundred, Thousand };

struct NumberWord {
  std::string_view word;
  int value;
  NumberRole role;
};

constexpr NumberWord kNumberWords[] = {
    {"zero", 0, NumberRole::Zero},
    {"oh", 0, NumberRole::Zero},
    {"one", 1, NumberRole::Unit},
    {"two", 2, NumberRole::Unit},
    {"three", 3, NumberRole::Unit},
    {"four", 4, NumberRole::Unit},
    {"five", 5, NumberRole::Unit},
    {"six", 6, NumberRole::Unit},
    {"seven", 7, NumberRole::Unit},
    {"eight", 8, NumberRole::Unit},
    {"nine", 9, NumberRole::Unit},
    {"ten", 10, NumberRole::Teen},
    {"eleven", 11, NumberRole::Teen},
    {"twelve", 12, NumberRole::Teen},
    {"thirteen", 13, NumberRole::Teen},
    {"fourteen", 14, NumberRole::Teen},
    {"fifteen", 15, NumberRole::Teen},
    {"sixteen", 16, NumberRole::Teen},
    {"seventeen", 17, NumberRole::Teen},
    {"eighteen", 18, NumberRole::Teen},
    {"nineteen", 19, NumberRole::Teen},
    {"twenty", 20, NumberRole::Tens},
    {"thirty", 30, NumberRole::Tens},
    {"forty", 40, NumberRole::Tens},
    {"fifty", 50, NumberRole::Tens},
    {"sixty", 60, NumberRole::Tens},
    {"seventy", 70, NumberRole::Tens},
    {"eighty", 80, NumberRole::Tens},
    {"ninety", 90, NumberRole::Tens},
    {"hundred", 100, NumberRole::Hundred},
    {"thousand", 1000, NumberRole::Thousand},
};

constexpr NumberWord kSpokenOne = {"one", 1, NumberRole::Unit};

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
  const auto spoken = number_words_to_digits(text);
  std::string out;
  bool seen_point = false;
  bool seen_digit = false;
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const char c = spoken[i];
    if (is_digit_byte(c)) {
      out.push_back(c);
      seen_digit = true;
      continue;
    }
    // A decimal point stands between digits; the sentence's closing full
    // stop ("32.") is none.
    const bool between_digits =
        i > 0 && is_digit_byte(spoken[i - 1]) && i + 1 < spoken.size() && is_digit_byte(spoken[i + 1]);
    if (c == '.' && between_digits && !seen_point) {
      out.push_back(c);
      seen_point = true;
    }
  }
  // A dictation that only mentioned a keyword has nothing to format.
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

// Whether the keyword stands among the words (" "-joined, with a space at
// both ends) where its place allows.
bool has_keyword(std::string_view words, const Keyword& keyword) {
  for (auto at = words.find(keyword.words); at != std::string_view::npos;
       at = words.find(keyword.words, at + 1)) {
    const bool begins = words[at - 1] == ' ';
    const bool ends = words[at + keyword.words.size()] == ' ';
    switch (keyword.place) {
      case KeywordPlace::Begins:
        if (begins) return true;
        break;
      case KeywordPlace::BeginsOrEnds:
        if (begins || ends) return true;
        break;
      case KeywordPlace::Whole:
        if (begins && ends) return true;
        break;
    }
  }
  return false;
}

const NumberWord* find_number_word(std::string_view key) {
  const auto found = std::find_if(std::begin(kNumberWords), std::end(kNumberWords),
                                  [&](const NumberWord& entry) { return entry.word == key; });
  return found == std::end(kNumberWords) ? nullptr : found;
}

// One number as spoken English composes it: "twenty five", "one hundred and
// five", "two thousand twenty four". A word it cannot take begins the next
// number of the run ("nineteen | eighty four", "nine | one | one").
class SpokenNumber {
 public:
  bool empty() const { return !m_last; }

  // Takes the word in when it continues this number.
  bool take(const NumberWord& word) {
    if (!accepts(word.role)) return false;
    switch (word.role) {
      case NumberRole::Zero:
      case NumberRole::Unit:
      case NumberRole::Teen:
      case NumberRole::Tens:
        m_group += word.value;
        break;
      case NumberRole::Hundred:
        m_group = empty() ? 100 : m_group * 100;
        m_group_has_hundred = true;
        break;
      case NumberRole::Thousand:
        m_thousands = empty() ? 1000 : (m_group * 1000);
        m_group = 0;
        m_group_has_hundred = false;
        m_has_thousand = true;
        break;
    }
    m_last = word.role;
    return true;
  }

  // "and" belongs to the number right after "hundred" or "thousand".
  bool takes_and_before(const NumberWord& next) const {
    const bool after_multiplier = m_last == NumberRole::Hundred || m_last == NumberRole::Thousand;
    return after_multiplier && accepts(next.role);
  }

  std::string digits() const { return fmt::format("{}", m_thousands + m_group); }

 private:
  bool accepts(NumberRole role) const {
    if (empty()) return true;
    const NumberRole last = *m_last;
    const bool after_multiplier = last == NumberRole::Hundred || last == NumberRole::Thousand;
    const bool after_tens_part =
        last == NumberRole::Unit || last == NumberRole::Teen || last == NumberRole::Tens;
    switch (role) {
      case NumberRole::Zero:
        return false;
      case NumberRole::Unit:
        return after_multiplier || last == NumberRole::Tens;
      case NumberRole::Teen:
      case NumberRole::Tens:
        return after_multiplier;
      case NumberRole::Hundred:
        return after_tens_part && !m_group_has_hundred;
      case NumberRole::Thousand:
        return (after_tens_part || last == NumberRole::Hundred) && !m_has_thousand;
    }
    return false;
  }

  int m_thousands = 0;
  int m_group = 0;  // below the thousands
  bool m_group_has_hundred = false;
  bool m_has_thousand = false;
  std::optional<NumberRole> m_last;
};

// A word of the text and the number words it is made of ("thirty-two" has
// two); none when it is some other word.
struct SpokenWord {
  std::string_view text;
  std::vector<const NumberWord*> numbers;
  // Punctuation before or after the word ends a run of number words there.
  bool stops_before = false;
  bool stops_after = false;
};

SpokenWord read_spoken_word(std::string_view text) {
  SpokenWord word{.text = text};
  const auto key = lower_key(text);
  std::size_t from = 0;
  while (from <= key.size()) {
    const auto to = std::min(key.find('-', from), key.size());
    const auto* number = find_number_word(std::string_view(key).substr(from, to - from));
    if (!number) {
      word.numbers.clear();
      break;
    }
    word.numbers.push_back(number);
    from = to + 1;
  }
  const auto chars = decode_utf8(text);
  word.stops_before = !is_alphanumeric(chars.front());
  word.stops_after = !is_alphanumeric(chars.back());
  return word;
}

std::vector<SpokenWord> read_spoken_words(std::string_view text) {
  std::vector<SpokenWord> words;
  for (const auto word : split_white_space(text)) words.push_back(read_spoken_word(word));
  // "a hundred", "a thousand": the "a" is a one.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto& next = words[i + 1];
    const bool multiplier_next = !next.numbers.empty() && !next.stops_before &&
                                 (next.numbers.front()->role == NumberRole::Hundred ||
                                  next.numbers.front()->role == NumberRole::Thousand);
    if (multiplier_next && (words[i].text == "a" || words[i].text == "A")) words[i].numbers = {&kSpokenOne};
  }
  return words;
}

// "and" right after "hundred" or "thousand" and before the rest of that
// number: "one hundred and five".
bool is_and_inside_number(const SpokenWord& word, const SpokenWord* next, const SpokenNumber& number) {
  if (word.text != "and" && word.text != "And") return false;
  if (!next || next->numbers.empty() || next->stops_before) return false;
  return number.takes_and_before(*next->numbers.front());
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
    for (const auto& keyword : list.keywords)
      if (has_keyword(words, keyword)) return list.kind;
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
  std::vector<std::string> out;
  std::string run;  // the digits of the numbers said so far in a row
  SpokenNumber number;
  const auto end_number = [&] {
    if (!number.empty()) run += number.digits();
    number = {};
  };
  const auto end_run = [&] {
    end_number();
    if (!run.empty()) out.push_back(std::move(run));
    run.clear();
  };
  const auto words = read_spoken_words(text);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    const auto* next = i + 1 < words.size() ? &words[i + 1] : nullptr;
    if (is_and_inside_number(word, next, number)) continue;
    if (word.numbers.empty()) {
      end_run();
      out.emplace_back(word.text);
      continue;
    }
    if (word.stops_before) end_run();
    for (const auto* part : word.numbers) {
      if (number.take(*part)) continue;
      end_number();
      number.take(*part);
    }
    if (word.stops_after) end_run();
  }
  end_run();
  return join_words(out);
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
