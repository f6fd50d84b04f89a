// The common English words that carry no meaning of their own for learning:
// a context made of them says nothing, and none of them is a vocabulary term.
#pragma once

#include <string_view>

namespace velmora {

// True when `word` is one of the 70 stopwords, ignoring ASCII case.
bool is_stopword(std::string_view word);

}  // namespace velmora
