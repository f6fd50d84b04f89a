// The token endpoint's reply and the ID token inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/google_config.h"
#include "base/result.h"

namespace velmora {

// Every key optional; null counts as absent.
struct TokenResponse {
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

// Refuses a body that is not a JSON object, a repeated key, a value of the wrong
// kind and an `expires_in` that is not a whole signed 64-bit number. The text
// goes after "token parse: ".
Result<TokenResponse> read_token_response(std::string_view body);

struct GoogleTokens {
  std::string id_token;
  std::string refresh_token;
  std::int64_t expires_in = 3600;
};

// Judges a readable reply by its content: `error` first, then the two tokens.
Result<GoogleTokens> tokens_from_response(const TokenResponse& response);

struct IdTokenClaims {
  std::string sub;
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> picture;
};

// Reads the claims of an ID token that has just arrived from the token
// endpoint over TLS, and checks `exp` (60 s of leeway against `now`), `iss`
// against the configured issuers and `aud` against the client id. The
// signature is not verified: the TLS server check stands in for it for a token
// received directly from the endpoint. Fails with "decode id_token: {}".
Result<IdTokenClaims> decode_id_token_claims(std::string_view id_token, const GoogleOAuthConfig& config,
                                             std::int64_t now);

// now + expires_in, counting a lifetime of 60 s or less as 60 s; saturates
// instead of overflowing.
std::int64_t id_token_expires_at(std::int64_t now, std::int64_t expires_in);

}  // namespace velmora
