// Whole sign-in attempts against fake endpoints on 127.0.0.1: a recording
// opener plays the browser, following the authorisation address to a fake
// consent endpoint that redirects to the attempt's loopback listener.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "auth/form_encoding.h"
#include "auth/google_signin.h"
#include "auth/pkce.h"
#include "base/log.h"
#include "base/time.h"
#include "fake_google.h"
#include "jwt_builder.h"
#include "raw_http.h"
#include "support/fake_http_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace velmora::testing;

// Shortens both waits so that an attempt that goes wrong ends the test within seconds: at most 10
// s for the browser's redirect and 5 s for the token request.
SignInLimits short_limits() {
  SignInLimits limits;
  limits.redirect_wait = 10s;
  limits.token_request = 5s;
  return limits;
}

TEST(AuthorizationUrl, PairsInOrder) {
  GoogleOAuthConfig config;
  config.client_id = std::string(kClientId);
  config.authorization_endpoint = "https://accounts.google.com/o/oauth2/v2/auth";
  EXPECT_EQ(authorization_url(config, loopback_redirect_uri(53682), "q7Lw-2_xZbYc0dEfGhIjKA",
                              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"),
            "https://accounts.google.com/o/oauth2/v2/auth?response_type=code"
            "&client_id=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"
            "&scope=openid+email+profile"
            "&state=q7Lw-2_xZbYc0dEfGhIjKA"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256&access_type=offline&prompt=consent&include_granted_scopes=true");
}

TEST(AuthorizationCodeBody, FieldsInOrder) {
  GoogleOAuthConfig config;
  config.client_id = std::string(kClientId);
  config.client_secret = "GOCSPX-testsecretAbCdEfGhIjKlMnOpQr";
  // The code "4/0Ab code+x" shows all three encodings at once in the expected body: '/' becomes
  // %2F, the space becomes '+', and the literal '+' becomes %2B. A server decoding the body
  // therefore recovers the code unchanged.
  EXPECT_EQ(authorization_code_body(config, "4/0Ab code+x", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                    loopback_redirect_uri(8080)),
            "grant_type=authorization_code&code=4%2F0Ab+code%2Bx"
            "&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
            "&client_id=123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test"
            "&client_secret=GOCSPX-testsecretAbCdEfGhIjKlMnOpQr"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8080%2Fcallback");
}

TEST(GoogleSignIn, SignsInThroughTheBrowserAndTheTokenEndpoint) {
  FakeGoogle google;
  BrowserRecorder browser;
  std::vector<std::string> log_lines;
  // Every log line written during the attempt is collected here, so that the check at the end can
  // require a successful sign-in to log nothing.
  const ScopedLogCapture capture([&](LogStream, std::string_view line) { log_lines.emplace_back(line); });

  const std::int64_t before = unix_now_seconds();
  const auto outcome = sign_in_with_google(google.config(), browser, short_limits());
  const std::int64_t after = unix_now_seconds();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  const Account& account = **outcome;
  EXPECT_EQ(account.google_sub, "110248495921238986420");
  EXPECT_EQ(account.google_email, "ada@example.com");
  EXPECT_EQ(account.google_given_name, "Ada");
  EXPECT_EQ(account.google_family_name, "Lovelace");
  EXPECT_EQ(account.google_name, "Ada Lovelace");
  EXPECT_EQ(account.google_picture, "https://example.com/ada.png");
  EXPECT_EQ(account.id_token, google.issued_id_token());
  EXPECT_EQ(account.refresh_token, "1//0g-refresh");
  // The expiry comes from the clock read inside the attempt. Bracketing it between the readings
  // taken before and after lets the test pass even if the second changes during the call.
  EXPECT_GE(account.id_token_expires_at, before + 3599);
  EXPECT_LE(account.id_token_expires_at, after + 3599);

  // The browser ended on the success page of the listener.
  const auto page = browser.final_page();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("You're signed in."), std::string::npos);

  // The authorisation address: ten pairs in order.
  ASSERT_EQ(browser.opened().size(), 1u);
  const std::string opened = browser.opened()[0];
  // The opened address must start with the configured endpoint followed by '?'. Only the part
  // after that is split into pairs.
  const std::string endpoint = google.config().authorization_endpoint + "?";
  ASSERT_EQ(opened.rfind(endpoint, 0), 0u) << opened;
  const auto query = split_form(std::string_view(opened).substr(endpoint.size()));
  EXPECT_EQ(keys_of(query), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope",
                                                      "state", "code_challenge", "code_challenge_method",
                                                      "access_type", "prompt", "include_granted_scopes"}));
  const std::string redirect_uri = value_of(query, "redirect_uri");
  EXPECT_EQ(redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
  // "/callback" is 9 characters long, so the last 9 characters of the redirect URI must be exactly
  // that path.
  EXPECT_EQ(redirect_uri.substr(redirect_uri.size() - 9), "/callback");
  EXPECT_EQ(value_of(query, "state").size(), 22u);
  // 43 characters is the unpadded base64url length of a SHA-256 digest, which is the S256
  // challenge form.
  EXPECT_EQ(value_of(query, "code_challenge").size(), 43u);

  // The token request: six fields in order, the same redirect URI, the
  // verifier that belongs to the challenge, the code as the browser carried it.
  const auto requests = google.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  const auto form = split_form(requests[0].body);
  EXPECT_EQ(keys_of(form), (std::vector<std::string>{"grant_type", "code", "code_verifier", "client_id",
                                                     "client_secret", "redirect_uri"}));
  EXPECT_EQ(value_of(form, "grant_type"), "authorization_code");
  EXPECT_EQ(value_of(form, "code"), "4/0AeanS0b-code");
  // The verifier is tied to the address by hashing it. Its S256 challenge must equal the
  // code_challenge the browser carried, which shows that both came from the same attempt.
  EXPECT_EQ(value_of(form, "code_verifier").size(), 86u);
  EXPECT_EQ(code_challenge_s256(value_of(form, "code_verifier")), value_of(query, "code_challenge"));
  EXPECT_EQ(value_of(form, "client_id"), kClientId);
  EXPECT_EQ(value_of(form, "client_secret"), "GOCSPX-testsecretAbCdEfGhIjKlMnOpQr");
  const std::string& body = requests[0].body;
  // 14 is the length of "&redirect_uri=". Comparing the raw text after it checks the encoded bytes
  // themselves, not just the value after decoding.
  EXPECT_EQ(body.substr(body.rfind("&redirect_uri=") + 14), form_encode(redirect_uri));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The token request carries no User-Agent header at all.
  EXPECT_EQ(requests[0].header_count("User-Agent"), 0u);

  EXPECT_TRUE(log_lines.empty());
}

TEST(GoogleSignIn, EndsWithTheErrorOfTheStepThatFailed) {
  using TokenAnswer = FakeGoogle::TokenAnswer;
  const auto tokens_body = [](std::string_view id_token, std::string_view extra = "") {
    return fmt::format(R"({{"id_token":"{}","refresh_token":"r"{}}})", id_token, extra);
  };
  // Each case replaces at most one step of the fake flow, either the consent redirect or the token
  // answer, and names the exact error the attempt must end with.
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> consent;           // null: the default redirect
    std::function<TokenAnswer(const std::vector<QueryPair>&)> token;  // null: the default answer
    std::string error;
    // This records whether the token endpoint must have seen exactly one request. A declined
    // consent must stop the attempt before any code is exchanged.
    bool token_requested;
  } cases[] = {
      {"declined", [](const std::string& state) { return "error=access_denied&state=" + form_encode(state); },
       nullptr, "google: access_denied", false},
      {"refused grant", nullptr,
       [](const std::vector<QueryPair>&) {
         return TokenAnswer{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"};
       },
       "google token error: invalid_grant (Bad Request)", true},
      {"error page", nullptr,
       [](const std::vector<QueryPair>&) {
         // A 502 HTML page ends in the same JSON parse error as an empty 200 reply. The failure
         // comes from reading the body, not from the HTTP status.
         return TokenAnswer{502, "<html>Bad Gateway</html>", "text/html"};
       },
       "token parse: not valid JSON (at byte 1)", true},
      {"empty reply", nullptr,
       [](const std::vector<QueryPair>&) {
         return TokenAnswer{200, ""};
       },
       "token parse: not valid JSON (at byte 1)", true},
      {"no refresh token", nullptr,
       [](const std::vector<QueryPair>&) {
         return TokenAnswer{200, R"({"id_token":"a.b.c"})"};
       },
       "missing refresh_token (need prompt=consent)", true},
      {"other audience", nullptr,
       [&](const std::vector<QueryPair>&) {
         return TokenAnswer{200, tokens_body(id_token_for("other-client"))};
       },
       "decode id_token: audience is not this client", true},
      {"malformed id token", nullptr,
       [&](const std::vector<QueryPair>&) {
         return TokenAnswer{200, tokens_body("not-a-token")};
       },
       "decode id_token: not made of three dot-separated parts", true},
      {"fractional lifetime", nullptr,
       [&](const std::vector<QueryPair>&) {
         // The value 3599.5 is refused even though the rest of the reply is valid, because
         // expires_in must be an integer.
         return TokenAnswer{200, tokens_body(id_token_for(kClientId), R"(,"expires_in":3599.5)")};
       },
       "token parse: invalid type for `expires_in`: a floating point number, expected i64", true},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps one case's handlers and recorded requests out of the next.
    FakeGoogle google;
    if (c.consent) google.on_consent(c.consent);
    if (c.token) google.on_token_request(c.token);
    BrowserRecorder browser;
    const auto outcome = sign_in_with_google(google.config(), browser, short_limits());
    ASSERT_TRUE(outcome.has_value()) << c.name;
    ASSERT_FALSE(outcome->ok()) << c.name;
    EXPECT_EQ(outcome->error(), c.error) << c.name;
    EXPECT_EQ(google.token_requests().size(), c.token_requested ? 1u : 0u) << c.name;
  }
}

// A redirect with another state (a stray local request, a page probing
// loopback ports) is shown the failure page; the attempt goes on and the real
// redirect still signs in.
TEST(GoogleSignIn, AForgedRedirectDoesNotEndTheAttempt) {
  FakeGoogle google;
  // The consent handler ignores the real state and always redirects with a forged one. The
  // browser's only redirect is therefore one that the listener must reject.
  google.on_consent([](const std::string&) { return std::string("state=forged&code=forged-code"); });
  BrowserRecorder browser;
  auto attempt = std::async(std::launch::async,
                            [&] { return sign_in_with_google(google.config(), browser, short_limits()); });

  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (browser.opened().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(browser.opened().empty());
  const RawReply forged = browser.final_page();
  EXPECT_NE(forged.body.find("Sign-in failed"), std::string::npos) << forged.raw;
  // The attempt must still be waiting after the forged redirect has been answered.
  ASSERT_EQ(attempt.wait_for(0s), std::future_status::timeout);

  const std::string opened = browser.opened().at(0);
  const auto query = split_form(std::string_view(opened).substr(opened.find('?') + 1));
  const auto [port, target] = split_loopback_url(value_of(query, "redirect_uri"));
  const RawReply real =
      raw_get(port, target + "?state=" + form_encode(value_of(query, "state")) + "&code=4%2F0real");
  EXPECT_NE(real.body.find("You're signed in."), std::string::npos) << real.raw;

  const auto outcome = attempt.get();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  const auto requests = google.token_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(value_of(split_form(requests[0].body), "code"), "4/0real");
}

TEST(GoogleSignIn, TokenEndpointUnreachableOrTooSlow) {
  FakeGoogle google;
  BrowserRecorder browser;
  GoogleOAuthConfig unreachable = google.config();
  {
    // A port that was just free and is closed again.
    auto closed = test::FakeHttpService::start();
    ASSERT_TRUE(closed.ok());
    unreachable.token_endpoint = (*closed)->url("/token");
  }
  // The service was stopped when its scope closed, so connecting to its port fails. The transport
  // error comes back with the "token request: " prefix.
  auto outcome = sign_in_with_google(unreachable, browser, short_limits());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().rfind("token request: ", 0), 0u) << outcome->error();

  google.on_token_request([](const std::vector<QueryPair>&) {
    // The fake holds its answer for 400 ms, four times the 100 ms token_request limit set below,
    // so the request must time out first.
    return FakeGoogle::TokenAnswer{200, "{}", "application/json", 400ms};
  });
  SignInLimits limits = short_limits();
  limits.token_request = 100ms;
  outcome = sign_in_with_google(google.config(), browser, limits);
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().rfind("token request: Operation timed out", 0), 0u) << outcome->error();

  FakeGoogle::TokenAnswer broken;
  broken.body = R"({"id_token":"a.b.c","refresh_token":"r"})";
  broken.drop_connection = true;
  // The handler captures broken by reference. Changing drop_connection and cut_body further down
  // takes effect on the next attempt without registering the handler again.
  google.on_token_request([&](const std::vector<QueryPair>&) { return broken; });
  outcome = sign_in_with_google(google.config(), browser, short_limits());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().rfind("token request: ", 0), 0u) << outcome->error();

  broken.drop_connection = false;
  broken.cut_body = true;
  outcome = sign_in_with_google(google.config(), browser, short_limits());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().rfind("token request: ", 0), 0u) << outcome->error();

  // Plain http goes only to the loopback address.
  GoogleOAuthConfig remote = google.config();
  // Plain http to a host other than the loopback address is refused by the scheme check before any
  // connection is made.
  remote.token_endpoint = "http://oauth.example.invalid/token";
  outcome = sign_in_with_google(remote, browser, short_limits());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "token request: only https, or plain http to the loopback address, is allowed");
}

TEST(GoogleSignIn, BrowserThatCannotOpenClosesTheListener) {
  FakeGoogle google;
  BrowserRecorder browser(BrowserRecorder::Mode::Refuse);
  const auto outcome = sign_in_with_google(google.config(), browser, short_limits());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "browser open: no default browser");
  // A refusing browser still records the address it was given, which lets the test recover the
  // listener's port.
  const auto query = split_form(browser.opened().at(0).substr(browser.opened()[0].find('?') + 1));
  const std::string redirect_uri = value_of(query, "redirect_uri");
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17)));
  // Once opening the browser has failed, nothing may still accept connections on the listener's
  // port.
  EXPECT_FALSE(testing::raw_get(port, "/callback").connected);
}

TEST(GoogleSignIn, NoRedirectWithinTheLimit) {
  FakeGoogle google;
  // The Ignore browser never follows the address, so only the 150 ms redirect wait can end the
  // attempt.
  BrowserRecorder browser(BrowserRecorder::Mode::Ignore);
  SignInLimits limits = short_limits();
  limits.redirect_wait = 150ms;
  const auto outcome = sign_in_with_google(google.config(), browser, limits);
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "sign-in timed out");
  EXPECT_TRUE(google.token_requests().empty());
}

TEST(GoogleSignIn, ABuildWithoutClientCannotSignIn) {
  FakeGoogle google;
  GoogleOAuthConfig config = google.config();
  config.client_id.clear();
  BrowserRecorder browser;
  const auto outcome = sign_in_with_google(config, browser, short_limits());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "google sign-in is not available in this build (no OAuth client id)");
  EXPECT_TRUE(browser.opened().empty());
}

TEST(GoogleSignIn, AttemptsAtTheSameTimeAreIndependent) {
  FakeGoogle google;
  google.on_token_request([](const std::vector<QueryPair>& form) {
    // Each attempt's account follows from its own code.
    const std::string sub = value_of(form, "code") == "code-one" ? "1111" : "2222";
    return FakeGoogle::TokenAnswer{
        200, fmt::format(R"({{"id_token":"{}","refresh_token":"r-{}"}})", id_token_for(kClientId, sub), sub)};
  });
  std::atomic<int> consents{0};
  google.on_consent([&](const std::string& state) {
    // The first consent served gets code-one and the second gets code-two. Which browser comes
    // first is not fixed, so the checks below only require the two subs to differ and each refresh
    // token to match its own sub.
    return "state=" + form_encode(state) + (consents++ == 0 ? "&code=code-one" : "&code=code-two");
  });
  BrowserRecorder first_browser;
  BrowserRecorder second_browser;
  auto first = std::async(std::launch::async, [&] {
    return sign_in_with_google(google.config(), first_browser, short_limits());
  });
  auto second = std::async(std::launch::async, [&] {
    return sign_in_with_google(google.config(), second_browser, short_limits());
  });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a->ok()) << a->error();
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_NE(a->value().google_sub, b->value().google_sub);
  EXPECT_EQ(a->value().refresh_token, "r-" + a->value().google_sub);
  EXPECT_EQ(b->value().refresh_token, "r-" + b->value().google_sub);
}

}  // namespace
}  // namespace velmora
