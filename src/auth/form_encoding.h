// The form encoding of OAuth queries and bodies, and the decoding of the
// loopback redirect's query values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

// ASCII letters, digits and "*-._" stay; a space becomes "+"; every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string form_encode(std::string_view value);

using QueryPair = std::pair<std::string, std::string>;

// One "key=value" text per pair, in order: the key unchanged, the value form-encoded.
std::vector<std::string> encode_query_pairs(const std::vector<QueryPair>& pairs);

// encode_query_pairs joined with "&".
std::string join_query_pairs(const std::vector<QueryPair>& pairs);

// "+" becomes a space, "%" and two hexadecimal digits become that byte, any
// other "%" stays; the bytes are then read as UTF-8 with each invalid sequence
// replaced by U+FFFD.
std::string form_decode(std::string_view value);

}  // namespace velmora
