// Base64 with the URL-safe alphabet (A-Z, a-z, 0-9, "-", "_") and no "="
// padding, as OAuth's PKCE values and JSON Web Tokens use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

std::string base64url_encode(std::string_view bytes);

// Refuses padding, characters outside the alphabet and a length that no
// encoding can have (4k+1).
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace velmora
