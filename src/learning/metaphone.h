// A Metaphone phonetic code: words that sound alike in English get the same
// code ('cathy', 'Cathie' and 'Kathi' all give "K0"), so a learned correction
// can fix a misheard spelling it has not met before.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// The code of `word`, at most `max_length` characters. Only the ASCII letters
// of the word count, in either case; every other character (digits,
// apostrophes, letters outside ASCII) is left out before encoding, so a word
// without ASCII letters has the empty code.
std::string metaphone(std::string_view word, std::size_t max_length = 4);

}  // namespace velmora
