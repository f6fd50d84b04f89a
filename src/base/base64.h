// Base64 in its two alphabets: the standard one (A-Z, a-z, 0-9, "+", "/")
// padded with "=", for protected tokens and the key file, and the URL-safe one
// ("-" and "_" for the last two) without padding, as OAuth's PKCE values and
// JSON Web Tokens use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string base64_encode(std::string_view bytes);
// Nothing for text that is not canonical padded base64.
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
// Refuses padding, characters outside the alphabet and a length that no
// encoding can have (4k+1).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace velmora
