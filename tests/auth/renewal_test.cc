// Renewing the stored ID token against a fake token endpoint on 127.0.0.1, with
// the settings stored as config.json in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "auth/id_token_renewal.h"
#include "base/log.h"
#include "base/time.h"
#include "fake_google.h"
#include "settings/settings_file.h"
#include "settings/test_helpers.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;
using TokenAnswer = FakeGoogle::TokenAnswer;

// The account's subject, its current ID token and the refresh token that every renewal sends.
constexpr std::string_view kSub = "110248495921238986420";
constexpr std::string_view kOldIdToken = "old-id-token";
constexpr std::string_view kRefreshToken = "1//0g-stored-refresh";

// Only the expiry varies between callers. The other fields stay fixed so whole accounts can be
// compared with ==.
Account account_expiring_at(std::int64_t expires_at) {
  return Account{std::string(kSub),
                 "ada@example.com",
                 "Ada",
                 "Lovelace",
                 "Ada Lovelace",
                 "https://example.com/ada.png",
                 std::string(kOldIdToken),
                 expires_at,
                 std::string(kRefreshToken)};
}

// In fmt, doubled braces are literal braces. `extra` goes just before the closing brace, so it
// must start with a comma. For example, reply_with("t", R"(,"expires_in":30)") gives
// {"access_token":"ya29.x","id_token":"t","token_type":"Bearer","expires_in":30}.
std::string reply_with(std::string_view id_token, std::string_view extra = "") {
  return fmt::format(R"({{"access_token":"ya29.x","id_token":"{}","token_type":"Bearer"{}}})", id_token,
                     extra);
}

// A signed-in account whose ID token expires in 30 s, its folder and a token endpoint.
struct Renewal {
  // The account expires 30 s after the fixture's `now`, inside the renewal window. Building the
  // store writes no config.json, and the failure tests rely on that file staying absent.
  Renewal() {
    Settings live = default_settings();
    live.account = account_expiring_at(now + 30);
    store.emplace(live, temp.path(), protector);
  }

  IdTokenRenewer renewer(GoogleOAuthConfig config) {
    // The clock callback returns the fixture's fixed `now`, so expected expiries can be computed
    // exactly. The sign-out callback only counts calls.
    return IdTokenRenewer(*store, std::move(config), {5s, [this] { return now; }, [this] { ++signed_out; }});
  }
  Settings on_disk() { return load_settings(temp.path(), *protector); }

  // Read once at construction, so every expiry in a test is measured from the same second.
  const std::int64_t now = unix_now_seconds();
  TempDir temp;
  std::shared_ptr<FakeTokenProtector> protector = std::make_shared<FakeTokenProtector>();
  // Optional because the store can only be built in the constructor body, after `live` is
  // prepared.
  std::optional<SettingsStore> store;
  FakeGoogle google;
  // Atomic because the sign-out callback may run on a dictation thread started with std::async.
  std::atomic<int> signed_out{0};
};

// Google's answer for a refresh token that expired or was revoked.
const TokenAnswer kRevoked{
    400, R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"};

TEST(RefreshTokenBody, FieldsInOrder) {
  GoogleOAuthConfig config;
  config.client_id = std::string(kClientId);
  config.client_secret = "GOCSPX-testsecretAbCdEfGhIjKlMnOpQr";
  // The fields come in a fixed order. The refresh token is form-encoded, so / becomes %2F and +
  // becomes %2B.
  EXPECT_EQ(refresh_token_body(config, "1//0g-r/x+y"),
            "grant_type=refresh_token&refresh_token=1%2F%2F0g-r%2Fx%2By"
            "&client_id=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test"
            "&client_secret=GOCSPX-testsecretAbCdEfGhIjKlMnOpQr");
}

// Renewal starts when fewer than 60 s remain: 59 s renews, 60 s does not. The INT64 extremes must
// compare without overflow. A missing subject, ID token or refresh token means no renewal at any
// expiry.
TEST(IdTokenNeedsRenewal, OnlyASignedInAccountCloseToItsExpiry) {
  constexpr std::int64_t now = 1'700'000'000;
  const struct {
    std::string name;
    std::int64_t expires_at;
    bool sub, id_token, refresh_token;
    bool renew;
  } cases[] = {
      {"expired", now - 3600, true, true, true, true},
      {"never set", 0, true, true, true, true},
      {"59 s left", now + 59, true, true, true, true},
      {"60 s left", now + 60, true, true, true, false},
      {"an hour left", now + 3600, true, true, true, false},
      {"far future", INT64_MAX, true, true, true, false},
      {"far past", INT64_MIN, true, true, true, true},
      {"no refresh token", now - 10, true, true, false, false},
      {"no id token", now - 10, true, false, true, false},
      {"no subject", now - 10, false, true, true, false},
  };
  for (const auto& c : cases) {
    Settings settings = default_settings();
    settings.account.google_sub = c.sub ? "s" : "";
    settings.account.id_token = c.id_token ? "i" : "";
    settings.account.refresh_token = c.refresh_token ? "r" : "";
    settings.account.id_token_expires_at = c.expires_at;
    EXPECT_EQ(id_token_needs_renewal(settings, now), c.renew) << c.name;
  }
}

// A new non-empty refresh token replaces the stored one, while a missing, null or empty one keeps
// it. A missing expires_in is taken as 3600 s. An expires_in of 30 s is stored as 60 s, so a short
// lifetime is raised to a floor of 60.
TEST(Renewal, RenewsWithTheRefreshTokenAndStoresTheNewToken) {
  const struct {
    std::string name;
    std::string extra;      // more reply keys
    std::int64_t lifetime;  // the expiry, in seconds after now
    std::string refresh_token;
  } cases[] = {
      {"rotated refresh token", R"(,"expires_in":3599,"refresh_token":"1//0g-rotated")", 3599,
       "1//0g-rotated"},
      {"no refresh token", R"(,"expires_in":3599)", 3599, std::string(kRefreshToken)},
      {"null refresh token", R"(,"refresh_token":null,"expires_in":1800)", 1800, std::string(kRefreshToken)},
      {"empty refresh token", R"(,"refresh_token":"","expires_in":1800)", 1800, std::string(kRefreshToken)},
      {"no lifetime", "", 3600, std::string(kRefreshToken)},
      {"short lifetime", R"(,"expires_in":30)", 60, std::string(kRefreshToken)},
  };
  for (const auto& c : cases) {
    Renewal f;
    const std::string new_token = id_token_for(kClientId, kSub);
    f.google.on_token_request([&](const std::vector<QueryPair>&) {
      return TokenAnswer{200, reply_with(new_token, c.extra)};
    });
    auto r = f.renewer(f.google.config());

    // Called with the store's own snapshot, which is 30 s from expiry, so the call renews first
    // and returns the new token.
    EXPECT_EQ(r.token_for_dictation(f.store->snapshot()), new_token) << c.name;

    Account expected = account_expiring_at(f.now + c.lifetime);
    expected.id_token = new_token;
    expected.refresh_token = c.refresh_token;
    // The renewed account must be the same in memory and in config.json on disk.
    EXPECT_EQ(f.store->snapshot().account, expected) << c.name;
    EXPECT_EQ(f.on_disk().account, expected) << c.name;

    const auto requests = f.google.token_requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    // The request carries the refresh token stored before the renewal, in the form-encoded body.
    EXPECT_EQ(requests[0].body, refresh_token_body(f.google.config(), kRefreshToken)) << c.name;
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST(Renewal, FreshOrSignedOutRecordsAreNotRenewed) {
  Renewal f;
  auto r = f.renewer(f.google.config());
  Settings fresh = f.store->snapshot();
  fresh.account.id_token_expires_at = f.now + 600;
  // The token is judged from the settings passed in: this copy has 600 s left, so no renewal
  // happens even though the store's account is close to expiry.
  EXPECT_EQ(r.token_for_dictation(fresh), kOldIdToken);

  Settings signed_out = default_settings();
  EXPECT_EQ(r.token_for_dictation(signed_out), "");
  EXPECT_TRUE(f.google.token_requests().empty());
}

TEST(Renewal, AFailedRenewalKeepsTheStoredTokenAndLogsNoToken) {
  // The fake service stops when it leaves the block, leaving a /token URL whose server is gone.
  std::string unreachable;
  {
    auto closed = test::FakeHttpService::start();
    ASSERT_TRUE(closed.ok());
    unreachable = (*closed)->url("/token");
  }
  const struct {
    std::string name;
    std::optional<TokenAnswer> answer;  // none: no answer, as the case's name says
    std::string error;                  // the start of the logged reason
  } cases[] = {
      {"refused",
       TokenAnswer{401,
                   R"({"error":"invalid_client","error_description":"The OAuth client was not found."})"},
       "google token error: invalid_client (The OAuth client was not found.)"},
      {"unreachable", std::nullopt, "token request: "},
      {"a build without a client", std::nullopt,
       "google sign-in is not available in this build (no OAuth client id)"},
      {"error page", TokenAnswer{503, "<html>unavailable</html>", "text/html"}, "token parse: "},
      {"no id token", TokenAnswer{200, R"({"access_token":"ya29.x","expires_in":3599})"}, "missing id_token"},
      {"another account", TokenAnswer{200, reply_with(id_token_for(kClientId, "999"))},
       "decode id_token: the token is for another account"},
      {"another client", TokenAnswer{200, reply_with(id_token_for("other-client", kSub))},
       "decode id_token: audience is not this client"},
  };
  for (const auto& c : cases) {
    Renewal f;
    GoogleOAuthConfig config = f.google.config();
    // A row with an answer uses the fake endpoint. Without one, the row's name selects either the
    // dead URL or a config with an empty client id, which fails before any request.
    if (c.answer) {
      f.google.on_token_request([&](const std::vector<QueryPair>&) { return *c.answer; });
    } else if (c.name == "unreachable") {
      config.token_endpoint = unreachable;
    } else {
      config.client_id.clear();
    }
    std::vector<std::string> lines;
    const ScopedLogCapture capture([&](LogStream, std::string_view line) { lines.emplace_back(line); });
    const Account before = f.store->snapshot().account;

    EXPECT_EQ(f.renewer(config).token_for_dictation(f.store->snapshot()), kOldIdToken) << c.name;

    EXPECT_EQ(f.store->snapshot().account, before) << c.name;
    // A failed renewal saves nothing, so config.json is still absent.
    EXPECT_FALSE(std::filesystem::exists(f.temp.path() / "config.json")) << c.name;
    EXPECT_EQ(f.google.token_requests().size(), c.answer ? 1u : 0u) << c.name;
    EXPECT_EQ(f.signed_out, 0) << c.name;
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const std::string prefix = "[velmora] ID token renewal failed: " + c.error;
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << c.name << ": " << lines[0];
    // The one log line must carry the reason but neither token nor anything starting with the
    // client secret's prefix.
    for (const std::string_view secret : {kOldIdToken, kRefreshToken, std::string_view("GOCSPX")})
      EXPECT_EQ(lines[0].find(secret), std::string::npos) << c.name;
  }
}

// Only a new sign-in helps: the account is signed out as the sign_out command
// does it, the program is told once, and nothing asks Google again.
TEST(Renewal, ARevokedRefreshTokenSignsTheAccountOut) {
  Renewal f;
  f.google.on_token_request([&](const std::vector<QueryPair>&) { return kRevoked; });
  std::vector<std::string> lines;
  const ScopedLogCapture capture([&](LogStream, std::string_view line) { lines.emplace_back(line); });
  auto r = f.renewer(f.google.config());
  const Settings stale = f.store->snapshot();

  EXPECT_EQ(r.token_for_dictation(stale), "");
  // Signing out leaves an empty Account both in memory and on disk.
  EXPECT_EQ(f.store->snapshot().account, Account{});
  EXPECT_EQ(f.on_disk().account, Account{});
  EXPECT_EQ(f.signed_out, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[velmora] ID token renewal failed: google token error: invalid_grant (Token has been expired or "
            "revoked.)");

  // Later dictations, even one that took its settings before the sign-out.
  EXPECT_EQ(r.token_for_dictation(stale), "");
  // Neither the earlier snapshot nor the cleared store brings a second request or a second
  // sign-out notice.
  EXPECT_EQ(r.token_for_dictation(f.store->snapshot()), "");
  EXPECT_EQ(r.renew_now().error(), "not signed in");
  EXPECT_EQ(f.google.token_requests().size(), 1u);
  EXPECT_EQ(f.signed_out, 1);
}

TEST(Renewal, ARevokedRefreshTokenSignsOutAlsoWhenConfigCannotBeWritten) {
  Renewal f;
  f.google.on_token_request([&](const std::vector<QueryPair>&) { return kRevoked; });
  // A directory where config.json should be makes saving fail. The sign-out must still take effect
  // in memory and notify, and the failed save is logged instead.
  std::filesystem::create_directories(f.temp.path() / "config.json");
  std::vector<std::string> lines;
  const ScopedLogCapture capture([&](LogStream, std::string_view line) { lines.emplace_back(line); });
  auto r = f.renewer(f.google.config());

  EXPECT_EQ(r.renew_now().error(), "google token error: invalid_grant (Token has been expired or revoked.)");
  EXPECT_EQ(f.store->snapshot().account, Account{});
  EXPECT_EQ(f.signed_out, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[velmora] sign-out not saved: save settings: ")) << lines[0];
}

// Holds the token endpoint's answer until the test lets it go.
class HeldAnswer {
 public:
  // Runs inside the fake endpoint's handler. It marks the request as arrived and then blocks until
  // release(), or for at most 10 s so a broken test cannot hang.
  TokenAnswer wait_then(TokenAnswer answer) {
    {
      std::lock_guard lock(m_mutex);
      m_arrived = true;
    }
    m_changed.notify_all();
    std::unique_lock lock(m_mutex);
    // The predicate covers both a release that came before this wait and spurious wakeups.
    m_changed.wait_for(lock, 10s, [&] { return m_released; });
    return answer;
  }
  // Lets the test act at the moment the request is in flight, before any answer is returned.
  void wait_until_arrived() {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, 10s, [&] { return m_arrived; });
  }
  // The flag is set under the lock and the notify comes after it, so a waiter cannot check the
  // flag and miss the change.
  void release() {
    {
      std::lock_guard lock(m_mutex);
      m_released = true;
    }
    m_changed.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_arrived = false;
  bool m_released = false;
};

// The store changes while the endpoint holds its answer. The renewal must notice that the account
// is no longer the one it renewed and keep whatever is now stored.
TEST(Renewal, AnAccountChangedDuringTheRenewalIsNeverOverwritten) {
  Account other = account_expiring_at(unix_now_seconds() + 3600);
  other.google_sub = "222";
  other.id_token = "other-id";
  other.refresh_token = "other-refresh";
  const struct {
    std::string name;
    std::function<void(SettingsStore&)> change;
    Account left;
    std::string token;  // what the dictation then sends
  } cases[] = {
      {"sign-out", [](SettingsStore& s) { ASSERT_TRUE(s.clear_account()); }, Account{}, ""},
      {"another sign-in", [&](SettingsStore& s) { ASSERT_TRUE(s.write_account(other)); }, other, "other-id"},
  };
  for (const auto& c : cases) {
    Renewal f;
    HeldAnswer held;
    const std::string new_token = id_token_for(kClientId, kSub);
    f.google.on_token_request([&](const std::vector<QueryPair>&) {
      return held.wait_then(TokenAnswer{200, reply_with(new_token, R"(,"refresh_token":"1//0g-rotated")")});
    });
    auto r = f.renewer(f.google.config());
    // The dictation runs on its own thread so this thread can change the store while that thread's
    // request is held.
    auto dictation =
        std::async(std::launch::async, [&] { return r.token_for_dictation(f.store->snapshot()); });
    held.wait_until_arrived();
    // The change lands before the answer is released, so the renewal sees it only when it comes to
    // store its result.
    c.change(*f.store);
    held.release();

    EXPECT_EQ(dictation.get(), c.token) << c.name;
    EXPECT_EQ(f.store->snapshot().account, c.left) << c.name;
    EXPECT_EQ(f.on_disk().account, c.left) << c.name;
  }
}

// The refusal was for the account that asked; one that replaced it meanwhile stays.
TEST(Renewal, ARevokedTokenNeverSignsOutTheAccountThatReplacedIt) {
  Renewal f;
  HeldAnswer held;
  f.google.on_token_request([&](const std::vector<QueryPair>&) { return held.wait_then(kRevoked); });
  Account other = account_expiring_at(unix_now_seconds() + 3600);
  other.google_sub = "222";
  other.id_token = "other-id";
  other.refresh_token = "other-refresh";
  auto r = f.renewer(f.google.config());
  // Same order as above: the request is held, another account is written, then the revocation is
  // let through.
  auto dictation = std::async(std::launch::async, [&] { return r.token_for_dictation(f.store->snapshot()); });
  held.wait_until_arrived();
  ASSERT_TRUE(f.store->write_account(other));
  held.release();

  EXPECT_EQ(dictation.get(), "other-id");
  EXPECT_EQ(f.store->snapshot().account, other);
  EXPECT_EQ(f.on_disk().account, other);
  // The revoked answer belonged to the earlier account, so the account written meanwhile stays
  // signed in and nothing is notified.
  EXPECT_EQ(f.signed_out, 0);
}

TEST(Renewal, OneRenewalAtATime) {
  Renewal f;
  HeldAnswer held;
  const std::string new_token = id_token_for(kClientId, kSub);
  f.google.on_token_request([&](const std::vector<QueryPair>&) {
    return held.wait_then(TokenAnswer{200, reply_with(new_token, R"(,"expires_in":3599)")});
  });
  auto r = f.renewer(f.google.config());
  const Settings stale = f.store->snapshot();
  auto first = std::async(std::launch::async, [&] { return r.token_for_dictation(stale); });
  held.wait_until_arrived();
  // Started only after the first request has reached the endpoint, so the second call finds a
  // renewal already under way.
  auto second = std::async(std::launch::async, [&] { return r.token_for_dictation(stale); });
  // Give the second dictation time to reach the renewal before the first ends.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  held.release();

  // Both calls get the one renewed token, and the endpoint saw a single request.
  EXPECT_EQ(first.get(), new_token);
  EXPECT_EQ(second.get(), new_token);
  EXPECT_EQ(f.google.token_requests().size(), 1u);
}

TEST(Renewal, RenewNowNeedsASignedInAccount) {
  Renewal f;
  const std::string new_token = id_token_for(kClientId, kSub);
  f.google.on_token_request([&](const std::vector<QueryPair>&) {
    return TokenAnswer{200, reply_with(new_token)};
  });
  auto r = f.renewer(f.google.config());
  // Asks for a renewal directly, without the dictation path, and returns the new ID token.
  auto renewed = r.renew_now();
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_EQ(*renewed, new_token);

  ASSERT_TRUE(f.store->clear_account());
  EXPECT_EQ(r.renew_now().error(), "not signed in");
  // Once the account is cleared, renew_now fails before any request, so the count stays at the one
  // from before.
  EXPECT_EQ(f.google.token_requests().size(), 1u);
}

}  // namespace
}  // namespace velmora
