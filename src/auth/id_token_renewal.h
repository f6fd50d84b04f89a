// Renewing the stored ID token with the account's refresh token, so that a
// dictation never sends an ID token that is about to expire. The renewal posts
// the refresh-token grant to the token endpoint with the sign-in's client,
// checks the new ID token as at sign-in (and that it is for the same account),
// and writes it back only while the account that asked for it is still the
// live one: a sign-out or another sign-in during a renewal wins. When Google
// answers that the refresh token has expired or was revoked, that account is
// signed out (as the sign_out command does) and the program is told.
//
// Thread-safe; blocking (network). Call it from a blocking-pool worker, never
// from the main thread or a task worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "auth/google_config.h"
#include "base/mutex.h"
#include "base/result.h"
#include "settings/settings.h"
#include "settings/settings_store.h"

namespace velmora {

// Renew when the ID token has less than this left.
inline constexpr std::int64_t kIdTokenRenewalMarginSeconds = 60;

// The form body of the refresh-token grant, four fields in order.
std::string refresh_token_body(const GoogleOAuthConfig& config, std::string_view refresh_token);

// True when `settings` is signed in (sub, ID token and refresh token all set)
// and its ID token expires less than the margin after `now`.
bool id_token_needs_renewal(const Settings& settings, std::int64_t now);

class IdTokenRenewer {
 public:
  struct Options {
    std::chrono::milliseconds token_request{15'000};
    std::function<std::int64_t()> unix_now;  // empty: the system clock
    // Called once the refused account has been signed out (also when
    // config.json could not be written), on the renewing thread, after the
    // store's lock is released but while this renewer's own is held: it must
    // return soon and never call the renewer. May be empty.
    std::function<void()> signed_out;
  };

  // `settings` must outlive the renewer.
  IdTokenRenewer(SettingsStore& settings, GoogleOAuthConfig config, Options options);
  IdTokenRenewer(SettingsStore& settings, GoogleOAuthConfig config);

  // The ID token a dictation that took `snapshot` should send: the snapshot's
  // own when it needs no renewal; otherwise, after any renewal already running
  // has ended, the live record's token, renewed first when it still needs it.
  // A failed renewal is logged (never with a token) and leaves the live token:
  // empty when the refresh token was refused and the account signed out.
  std::string token_for_dictation(const Settings& snapshot);

  // Renews the live account's ID token now, whatever its expiry; gives the
  // token stored (or kept in memory when config.json could not be written).
  // Fails when nobody is signed in, the endpoint refuses (an `invalid_grant`
  // signs the account out), the new ID token is unreadable or for another
  // account, or the account changed meanwhile.
  Result<std::string> renew_now();

 private:
  Result<std::string> renew_locked(const Account& base) REQUIRES(m_renewing);
  void sign_out_refused(const Account& base) REQUIRES(m_renewing);
  std::int64_t now() const;

  SettingsStore& m_settings;
  const GoogleOAuthConfig m_config;
  const Options m_options;
  // One renewal at a time: a second caller waits and then finds the result.
  Mutex m_renewing;
};

}  // namespace velmora
