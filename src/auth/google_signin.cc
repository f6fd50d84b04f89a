/*
 * Runs one Google sign-in. authorize_google checks for a client id, makes the PKCE and state
 * secrets, and binds a loopback listener. It then opens the consent page, whose redirect names the
 * listener's port, waits on the listener for the code, passing it the expected state, and
 * exchanges the code at the token endpoint. sign_in_with_google then decodes the ID token's claims
 * with the config and the current time, and builds the Account. A failing step ends the attempt
 * early with its error; only a failed random source ends it with no result.
 */
#include "auth/google_signin.h"

#include "auth/form_encoding.h"
#include "auth/loopback.h"
#include "auth/pkce.h"
#include "base/time.h"
#include "net/http_client.h"

namespace velmora {

std::string loopback_redirect_uri(std::uint16_t port) {
  // The literal loopback address plus the port the listener got, which is why the URI can only be
  // made after binding.
  return fmt::format("http://127.0.0.1:{}/callback", port);
}

std::string authorization_url(const GoogleOAuthConfig& config, std::string_view redirect_uri,
                              std::string_view state, std::string_view code_challenge) {
  // The ten pairs go out in this order. With access_type offline and prompt consent, Google is
  // asked for a refresh token each time, which make_google_account keeps.
  const std::vector<QueryPair> pairs = {
      {"response_type", "code"},
      {"client_id", config.client_id},
      {"redirect_uri", std::string(redirect_uri)},
      {"scope", "openid email profile"},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"access_type", "offline"},
      {"prompt", "consent"},
      {"include_granted_scopes", "true"},
  };
  return config.authorization_endpoint + "?" + join_query_pairs(pairs);
}

std::string authorization_code_body(const GoogleOAuthConfig& config, std::string_view code,
                                    std::string_view code_verifier, std::string_view redirect_uri) {
  return join_query_pairs({
      {"grant_type", "authorization_code"},
      {"code", std::string(code)},
      {"code_verifier", std::string(code_verifier)},
      {"client_id", config.client_id},
      {"client_secret", config.client_secret},
      {"redirect_uri", std::string(redirect_uri)},
  });
}

Result<TokenResponse> exchange_at_token_endpoint(const GoogleOAuthConfig& config, std::string_view form_body,
                                                 std::chrono::milliseconds limit) {
  // No user agent: the token endpoint needs none.
  VELMORA_ASSIGN_OR_RETURN(const HttpClient client, HttpClient::create({.timeout = limit}),
                           with_context("client"));
  // A refused endpoint is told in the sign-in's own words.
  if (!check_endpoint(config.token_endpoint))
    return fail("token request: only https, or plain http to the loopback address, is allowed");
  VELMORA_ASSIGN_OR_RETURN(const HttpResponse reply,
                           client.post({.url = config.token_endpoint, .body = FormBody{form_body}}),
                           with_context("token request"));
  // The HTTP status is not examined here: only a failure in reply.body stops the exchange, and any
  // body, error replies included, goes to read_token_response.
  VELMORA_TRY(reply.body, with_context("token request"));
  VELMORA_ASSIGN_OR_RETURN(auto response, read_token_response(*reply.body), with_context("token parse"));
  return response;
}

std::optional<Result<GoogleTokens>> authorize_google(const GoogleOAuthConfig& config, UrlOpener& opener,
                                                     const SignInLimits& limits) {
  using Outcome = std::optional<Result<GoogleTokens>>;
  if (config.client_id.empty())
    return Outcome(fail("google sign-in is not available in this build (no OAuth client id)"));

  auto secrets = make_attempt_secrets();
  // The secrets are made before the listener, so a failed random source opens no socket.
  if (!secrets) return std::nullopt;

  VELMORA_ASSIGN_OR_RETURN(auto listener, loopback_bind(limits.listener));
  // This same string goes into both the consent URL and the code exchange body, and the two must
  // match.
  const std::string redirect_uri = loopback_redirect_uri(listener.port);

  auto opened = opener.open(authorization_url(config, redirect_uri, secrets->state, secrets->code_challenge));
  if (!opened) return Outcome(fail("browser open: {}", opened.error()));  // the listener closes here

  // The listener is moved into the wait along with the expected state.
  VELMORA_ASSIGN_OR_RETURN(auto code, loopback_wait_for_code(std::move(listener), secrets->state,
                                                             limits.redirect_wait, limits.stop));

  VELMORA_ASSIGN_OR_RETURN(
      auto response, exchange_at_token_endpoint(
                         config, authorization_code_body(config, code, secrets->code_verifier, redirect_uri),
                         limits.token_request));
  // tokens_from_response turns the parsed reply into tokens or an error, and either one is the
  // attempt's result.
  return Outcome(tokens_from_response(response));
}

Account make_google_account(IdTokenClaims claims, GoogleTokens tokens, std::int64_t now) {
  Account account;
  account.google_sub = std::move(claims.sub);
  account.google_email = std::move(claims.email);
  // Claims that may be absent default to empty strings.
  account.google_given_name = std::move(claims.given_name).value_or("");
  account.google_family_name = std::move(claims.family_name).value_or("");
  account.google_name = std::move(claims.name).value_or("");
  account.google_picture = std::move(claims.picture).value_or("");
  account.id_token = std::move(tokens.id_token);
  // The ID token's expiry is counted from `now` and the reply's expires_in.
  account.id_token_expires_at = id_token_expires_at(now, tokens.expires_in);
  account.refresh_token = std::move(tokens.refresh_token);
  return account;
}

std::optional<Result<Account>> sign_in_with_google(const GoogleOAuthConfig& config, UrlOpener& opener,
                                                   const SignInLimits& limits) {
  using Outcome = std::optional<Result<Account>>;
  auto tokens = authorize_google(config, opener, limits);
  // No outcome at all means the random source failed, and that passes on as no account.
  if (!tokens) return std::nullopt;
  VELMORA_ASSIGN_OR_RETURN(auto granted, std::move(*tokens));
  // The claims are decoded with the config and the current Unix time before any account is built.
  VELMORA_ASSIGN_OR_RETURN(auto claims, decode_id_token_claims(granted.id_token, config, unix_now_seconds()));
  return Outcome(make_google_account(std::move(claims), std::move(granted), unix_now_seconds()));
}

}  // namespace velmora
