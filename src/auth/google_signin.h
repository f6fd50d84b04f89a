// One Google sign-in attempt: the authorisation-code grant for an installed
// application with PKCE (S256) and a random state, consent in the default
// browser, the redirect received on a loopback listener, the code exchanged at
// the token endpoint. Blocking from start to end: run it on the sign-in worker
// thread. It touches no shared state, so attempts at the same time are
// independent. Nothing here writes a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "auth/google_config.h"
#include "auth/loopback_server.h"
#include "auth/token_reply.h"
#include "auth/url_opener.h"
#include "base/result.h"
#include "settings/settings.h"

namespace velmora {

struct SignInLimits {
  std::chrono::milliseconds redirect_wait{120'000};
  std::chrono::milliseconds token_request{15'000};
  LoopbackServerLimits listener;
  // Asked to stop when the program quits: the wait for the browser ends.
  std::stop_token stop;
};

// "http://127.0.0.1:{port}/callback"
std::string loopback_redirect_uri(std::uint16_t port);

// The authorisation endpoint's address with its ten query pairs in order.
std::string authorization_url(const GoogleOAuthConfig& config, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge);

// The form body that exchanges an authorisation code, six fields in order.
std::string authorization_code_body(const GoogleOAuthConfig& config, std::string_view code,
                                    std::string_view code_verifier, std::string_view redirect_uri);

// POSTs `form_body` to the token endpoint and reads the reply whatever its HTTP
// status: "client: {}", "token request: {}" or "token parse: {}" on failure.
Result<TokenResponse> exchange_at_token_endpoint(const GoogleOAuthConfig& config, std::string_view form_body,
                                                 std::chrono::milliseconds limit);

// Runs the attempt up to the tokens. None only when the system's random source
// failed: the attempt then ends without any result.
std::optional<Result<GoogleTokens>> authorize_google(const GoogleOAuthConfig& config, UrlOpener& opener,
                                                     const SignInLimits& limits = {});

// The account from the ID token's claims and the tokens, at Unix time `now`.
Account make_google_account(IdTokenClaims claims, GoogleTokens tokens, std::int64_t now);

// The whole attempt: authorize_google, then the ID token's claims. None only
// when the random source failed; otherwise an account or the error text that
// ended the attempt.
std::optional<Result<Account>> sign_in_with_google(const GoogleOAuthConfig& config, UrlOpener& opener,
                                                   const SignInLimits& limits = {});

}  // namespace velmora
