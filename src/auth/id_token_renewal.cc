#include "auth/id_token_renewal.h"

#include "auth/form_encoding.h"
#include "auth/google_signin.h"
#include "auth/token_reply.h"
#include "base/log.h"
#include "base/time.h"

namespace velmora {
namespace {

// Google's answer for a refresh token that has expired or was revoked: only a
// new sign-in gives a new one.
constexpr std::string_view kRefusedGrant = "invalid_grant";

}  // namespace

std::string refresh_token_body(const GoogleOAuthConfig& config, std::string_view refresh_token) {
  return join_query_pairs({
      {"grant_type", "refresh_token"},
      {"refresh_token", std::string(refresh_token)},
      {"client_id", config.client_id},
      {"client_secret", config.client_secret},
  });
}

bool id_token_needs_renewal(const Settings& settings, std::int64_t now) {
  const Account& account = settings.account;
  if (account.google_sub.empty() || account.id_token.empty() || account.refresh_token.empty()) return false;
  // Written so that no extreme stored value can overflow.
  return account.id_token_expires_at < now ||
         account.id_token_expires_at - now < kIdTokenRenewalMarginSeconds;
}

IdTokenRenewer::IdTokenRenewer(SettingsStore& settings, GoogleOAuthConfig config, Options options)
    : m_settings(settings), m_config(std::move(config)), m_options(std::move(options)) {}

IdTokenRenewer::IdTokenRenewer(SettingsStore& settings, GoogleOAuthConfig config)
    : IdTokenRenewer(settings, std::move(config), Options{}) {}

std::int64_t IdTokenRenewer::now() const {
  return m_options.unix_now ? m_options.unix_now() : unix_now_seconds();
}

std::string IdTokenRenewer::token_for_dictation(const Settings& snapshot) {
  if (!id_token_needs_renewal(snapshot, now())) return snapshot.account.id_token;

  MutexLock renewing(m_renewing);
  // A renewal that ran while we waited, a sign-out or another sign-in may
  // have changed the account since the snapshot was taken.
  const Settings live = m_settings.snapshot();
  if (!id_token_needs_renewal(live, now())) return live.account.id_token;

  auto renewed = renew_locked(live.account);
  if (renewed) return std::move(renewed).value();
  log_warn("ID token renewal failed: {}", renewed.error());
  return m_settings.snapshot().account.id_token;
}

Result<std::string> IdTokenRenewer::renew_now() {
  MutexLock renewing(m_renewing);
  const Account live = m_settings.snapshot().account;
  if (live.google_sub.empty() || live.id_token.empty() || live.refresh_token.empty())
    return fail("not signed in");
  return renew_locked(live);
}

Result<std::string> IdTokenRenewer::renew_locked(const Account& base) {
  if (m_config.client_id.empty())
    return fail("google sign-in is not available in this build (no OAuth client id)");
  VELMORA_ASSIGN_OR_RETURN(
      auto response, exchange_at_token_endpoint(m_config, refresh_token_body(m_config, base.refresh_token),
                                                m_options.token_request));
  if (response.error) {
    if (*response.error == kRefusedGrant) sign_out_refused(base);
    return fail("google token error: {} ({})", *response.error, response.error_description.value_or(""));
  }
  if (!response.id_token) return fail("missing id_token");

  const std::int64_t issued_at = now();
  VELMORA_ASSIGN_OR_RETURN(auto claims, decode_id_token_claims(*response.id_token, m_config, issued_at));
  if (claims.sub != base.google_sub) return fail("decode id_token: the token is for another account");

  const std::string id_token = *response.id_token;
  const std::int64_t expires_at = id_token_expires_at(issued_at, response.expires_in.value_or(3600));
  // Google rarely rotates the refresh token; without a new one the stored one
  // stays good. An empty one would sign the user out, so it counts as none.
  const std::string refresh_token = response.refresh_token && !response.refresh_token->empty()
                                        ? *response.refresh_token
                                        : base.refresh_token;

  auto stored = m_settings.update_account([&](const Account& live) -> std::optional<Account> {
    if (live.google_sub != base.google_sub || live.refresh_token != base.refresh_token) return std::nullopt;
    Account renewed = live;
    renewed.id_token = id_token;
    renewed.id_token_expires_at = expires_at;
    renewed.refresh_token = refresh_token;
    return renewed;
  });
  if (!stored) {
    // The live record holds the new token; only config.json lags behind.
    log_warn("renewed ID token not saved: save settings: {}", stored.error());
    return id_token;
  }
  if (!*stored) return fail("the account changed during the renewal");
  return id_token;
}

void IdTokenRenewer::sign_out_refused(const Account& base) {
  auto cleared = m_settings.update_account([&](const Account& live) -> std::optional<Account> {
    // A sign-out or another sign-in meanwhile has already replaced it.
    if (live.google_sub != base.google_sub || live.refresh_token != base.refresh_token) return std::nullopt;
    return Account{};
  });
  if (cleared && !*cleared) return;
  if (!cleared) log_warn("sign-out not saved: save settings: {}", cleared.error());
  if (m_options.signed_out) m_options.signed_out();
}

}  // namespace velmora
