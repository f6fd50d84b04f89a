// What a focused form field expects, and a dictated text reshaped for it.
// Pure functions over UTF-8 text; any thread may call them.
#pragma once

#include <string>
#include <string_view>

#include "base/app_context.h"

namespace velmora {

enum class FieldKind { Email, Phone, Url, Date, Number, Zip, CreditCard, Plain };

// "email", "phone", "url", "date", "number", "zip", "credit-card"; "" for Plain,
// which is never logged.
std::string_view field_kind_text(FieldKind kind);

// Password fields are always Plain; otherwise the first keyword list with a
// keyword among the field's words (field_words) decides, then the word
// "number". A keyword begins a word ("tel" in "telephone", not in "hotel"),
// some may also end one ("homephone"), "age" is only ever a whole word.
FieldKind detect_field_kind(const FocusedField& field);

// The trimmed text shaped for `kind`; the trimmed text itself when shaping
// leaves nothing useful.
std::string format_for_field(FieldKind kind, std::string_view text);

// " dot " -> ".", " at " -> "@" and the other spoken symbols.
std::string replace_spoken_symbols(std::string_view text);
// Each run of number words becomes the digits it says: "twenty one" -> "21",
// "one hundred and five" -> "105", "nineteen eighty four" -> "1984",
// "nine one one" -> "911". Punctuation around a word ends its run.
std::string number_words_to_digits(std::string_view text);
// The ASCII digits of the text once number words became digits.
std::string extract_digits(std::string_view text);
// Whether some piece between non-alphanumeric characters is exactly "number".
bool has_number_token(std::string_view descriptor);

}  // namespace velmora
