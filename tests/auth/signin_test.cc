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
#include "jwt_builder.h"
#include "raw_http.h"
#include "support/fake_http_service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClientId = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
constexpr std::string_view kIssuer = "https://accounts.google.com";

// Splits a form-encoded text into its pairs, in order, values decoded.
std::vector<QueryPair> split_form(std::string_view text) {
  std::vector<QueryPair> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const std::size_t equals = piece.find('=');
    pairs.emplace_back(std::string(piece.substr(0, equals)),
                       equals == std::string_view::npos ? "" : form_decode(piece.substr(equals + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

std::vector<std::string> keys_of(const std::vector<QueryPair>& pairs) {
  std::vector<std::string> keys;
  for (const auto& pair : pairs) keys.push_back(pair.first);
  return keys;
}

std::string value_of(const std::vector<QueryPair>& pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (pair.first == key) return pair.second;
  }
  return "<absent>";
}

std::string id_token_for(std::string_view aud, std::string_view sub = "110248495921238986420") {
  return testing::make_jwt(fmt::format(
      R"({{"iss":"{}","aud":"{}","sub":"{}","email":"ada@example.com","email_verified":true,"name":"Ada Lovelace",)"
      R"("given_name":"Ada","family_name":"Lovelace","picture":"https://example.com/ada.png","iat":{},"exp":{}}})",
      kIssuer, aud, sub, unix_now_seconds(), unix_now_seconds() + 3600));
}

// The consent screen and the token endpoint, both scripted.
class FakeGoogle {
 public:
  struct TokenAnswer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};
    bool cut_body = false;
    bool drop_connection = false;
  };

  FakeGoogle() {
    auto service = test::FakeHttpService::start();
    EXPECT_TRUE(service.ok());
    m_service = std::move(*service);
    m_service->on("/o/oauth2/v2/auth", [this](const test::RecordedRequest& request) {
      const auto pairs = split_form(request.target.substr(request.target.find('?') + 1));
      std::string location;
      {
        std::lock_guard lock(m_mutex);
        location = value_of(pairs, "redirect_uri") + "?" + m_redirect_query(value_of(pairs, "state"));
      }
      return test::ScriptedReply{302, {{"Location", location}}};
    });
    m_service->on("/token", [this](const test::RecordedRequest& request) {
      TokenAnswer answer;
      {
        std::lock_guard lock(m_mutex);
        answer = m_token_answer(split_form(request.body));
      }
      return test::ScriptedReply{answer.status,         {{"Content-Type", answer.content_type}}, answer.body,
                                 answer.delay,          answer.cut_body,
                                 answer.drop_connection};
    });
  }

  GoogleOAuthConfig config() const {
    GoogleOAuthConfig config;
    config.client_id = std::string(kClientId);
    config.client_secret = "GOCSPX-testsecretAbCdEfGhIjKlMnOpQr";
    config.authorization_endpoint = m_service->url("/o/oauth2/v2/auth");
    config.token_endpoint = m_service->url("/token");
    config.issuers = {std::string(kIssuer), "accounts.google.com"};
    return config;
  }

  // What the consent screen appends to the redirect URI, given the state it received.
  void on_consent(std::function<std::string(const std::string& state)> query) {
    std::lock_guard lock(m_mutex);
    m_redirect_query = std::move(query);
  }
  void on_token_request(std::function<TokenAnswer(const std::vector<QueryPair>& form)> answer) {
    std::lock_guard lock(m_mutex);
    m_token_answer = std::move(answer);
  }

  std::vector<test::RecordedRequest> token_requests() const {
    std::vector<test::RecordedRequest> found;
    for (auto& request : m_service->requests()) {
      if (request.path == "/token") found.push_back(std::move(request));
    }
    return found;
  }
  const std::string& issued_id_token() const { return m_issued_id_token; }

 private:
  mutable std::mutex m_mutex;
  std::unique_ptr<test::FakeHttpService> m_service;
  std::function<std::string(const std::string&)> m_redirect_query = [](const std::string& state) {
    return "state=" + form_encode(state) + "&code=" + form_encode("4/0AeanS0b-code") + "&scope=email+openid";
  };
  const std::string m_issued_id_token = id_token_for(kClientId);
  std::function<TokenAnswer(const std::vector<QueryPair>&)> m_token_answer = [this](const std::vector<QueryPair>&) {
    return TokenAnswer{200, fmt::format(R"({{"access_token":"ya29.x","expires_in":3599,"id_token":"{}",)"
                                        R"("refresh_token":"1//0g-refresh","scope":"openid email profile",)"
                                        R"("token_type":"Bearer"}})",
                                        m_issued_id_token)};
  };
};

// "http://127.0.0.1:<port><target>" split into its port and target.
std::pair<std::uint16_t, std::string> split_loopback_url(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
  url.remove_prefix(prefix.size());
  const std::size_t slash = url.find('/');
  return {static_cast<std::uint16_t>(std::stoi(std::string(url.substr(0, slash)))), std::string(url.substr(slash))};
}

// Records the addresses it is asked to open and, like a browser, loads each on
// its own thread, following one redirect; keeps the page it ends on.
class BrowserRecorder final : public UrlOpener {
 public:
  enum class Mode { Follow, Ignore, Refuse };
  explicit BrowserRecorder(Mode mode = Mode::Follow) : m_mode(mode) {}
  ~BrowserRecorder() override {
    for (auto& visit : m_visits) visit.wait();
  }

  Result<void> open(const std::string& url) override {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(url);
    if (m_mode == Mode::Refuse) return fail("no default browser");
    if (m_mode == Mode::Follow) m_visits.push_back(std::async(std::launch::async, [url] { return visit(url); }));
    return success();
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }
  // The final answer of the first visit.
  testing::RawReply final_page() {
    std::future<testing::RawReply> visit;
    {
      std::lock_guard lock(m_mutex);
      visit = std::move(m_visits.at(0));
      m_visits.erase(m_visits.begin());
    }
    return visit.get();
  }

 private:
  static testing::RawReply visit(const std::string& url) {
    const auto [port, target] = split_loopback_url(url);
    testing::RawReply reply = testing::raw_get(port, target);
    if (reply.status != 302) return reply;
    const auto [next_port, next_target] = split_loopback_url(reply.header("Location"));
    return testing::raw_get(next_port, next_target);
  }

  Mode m_mode;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_opened;
  std::vector<std::future<testing::RawReply>> m_visits;
};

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
  const ScopedLogCapture capture([&](LogStream, std::string_view line) { log_lines.emplace_back(line); });

  const std::int64_t before = unix_now_seconds();
  const auto outcome = sign_in_with_google(google.config(), browser, short_limits());
  const std::int64_t after = unix_now_seconds();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->ok()) << outcome->error();
  const GoogleAccount& account = **outcome;
  EXPECT_EQ(account.sub, "110248495921238986420");
  EXPECT_EQ(account.email, "ada@example.com");
  EXPECT_EQ(account.given_name, "Ada");
  EXPECT_EQ(account.family_name, "Lovelace");
  EXPECT_EQ(account.name, "Ada Lovelace");
  EXPECT_EQ(account.picture, "https://example.com/ada.png");
  EXPECT_EQ(account.id_token, google.issued_id_token());
  EXPECT_EQ(account.refresh_token, "1//0g-refresh");
  EXPECT_GE(account.id_token_expires_at, before + 3599);
  EXPECT_LE(account.id_token_expires_at, after + 3599);

  // The browser ended on the success page of the listener.
  const auto page = browser.final_page();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("You're signed in."), std::string::npos);

  // The authorisation address: ten pairs in order.
  ASSERT_EQ(browser.opened().size(), 1u);
  const std::string opened = browser.opened()[0];
  const std::string endpoint = google.config().authorization_endpoint + "?";
  ASSERT_EQ(opened.rfind(endpoint, 0), 0u) << opened;
  const auto query = split_form(std::string_view(opened).substr(endpoint.size()));
  EXPECT_EQ(keys_of(query), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                                      "code_challenge", "code_challenge_method", "access_type",
                                                      "prompt", "include_granted_scopes"}));
  const std::string redirect_uri = value_of(query, "redirect_uri");
  EXPECT_EQ(redirect_uri.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(redirect_uri.substr(redirect_uri.size() - 9), "/callback");
  EXPECT_EQ(value_of(query, "state").size(), 22u);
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
  EXPECT_EQ(value_of(form, "code_verifier").size(), 86u);
  EXPECT_EQ(code_challenge_s256(value_of(form, "code_verifier")), value_of(query, "code_challenge"));
  EXPECT_EQ(value_of(form, "client_id"), kClientId);
  EXPECT_EQ(value_of(form, "client_secret"), "GOCSPX-testsecretAbCdEfGhIjKlMnOpQr");
  const std::string& body = requests[0].body;
  EXPECT_EQ(body.substr(body.rfind("&redirect_uri=") + 14), form_encode(redirect_uri));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header_count("User-Agent"), 0u);

  EXPECT_TRUE(log_lines.empty());
}

TEST(GoogleSignIn, EndsWithTheErrorOfTheStepThatFailed) {
  using TokenAnswer = FakeGoogle::TokenAnswer;
  const auto tokens_body = [](std::string_view id_token, std::string_view extra = "") {
    return fmt::format(R"({{"id_token":"{}","refresh_token":"r"{}}})", id_token, extra);
  };
  const struct {
    std::string name;
    std::function<std::string(const std::string&)> consent;  // null: the default redirect
    std::function<TokenAnswer(const std::vector<QueryPair>&)> token;  // null: the default answer
    std::string error;
    bool token_requested;
  } cases[] = {
      {"declined", [](const std::string& state) { return "error=access_denied&state=" + form_encode(state); },
       nullptr, "google: access_denied", false},
      {"forged state", [](const std::string&) { return std::string("state=forged&code=x"); }, nullptr,
       "state mismatch", false},
      {"refused grant", nullptr,
       [](const std::vector<QueryPair>&) {
         return TokenAnswer{400, R"({"error":"invalid_grant","error_description":"Bad Request"})"};
       },
       "google token error: invalid_grant (Bad Request)", true},
      {"error page", nullptr,
       [](const std::vector<QueryPair>&) { return TokenAnswer{502, "<html>Bad Gateway</html>", "text/html"}; },
       "token parse: not valid JSON (at byte 1)", true},
      {"empty reply", nullptr, [](const std::vector<QueryPair>&) { return TokenAnswer{200, ""}; },
       "token parse: not valid JSON (at byte 1)", true},
      {"no refresh token", nullptr,
       [](const std::vector<QueryPair>&) { return TokenAnswer{200, R"({"id_token":"a.b.c"})"}; },
       "missing refresh_token (need prompt=consent)", true},
      {"other audience", nullptr,
       [&](const std::vector<QueryPair>&) { return TokenAnswer{200, tokens_body(id_token_for("other-client"))}; },
       "decode id_token: audience is not this client", true},
      {"malformed id token", nullptr,
       [&](const std::vector<QueryPair>&) { return TokenAnswer{200, tokens_body("not-a-token")}; },
       "decode id_token: not made of three dot-separated parts", true},
      {"fractional lifetime", nullptr,
       [&](const std::vector<QueryPair>&) {
         return TokenAnswer{200, tokens_body(id_token_for(kClientId), R"(,"expires_in":3599.5)")};
       },
       "token parse: invalid type for `expires_in`: a floating point number, expected i64", true},
  };
  for (const auto& c : cases) {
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
  auto outcome = sign_in_with_google(unreachable, browser, short_limits());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().rfind("token request: ", 0), 0u) << outcome->error();

  google.on_token_request([](const std::vector<QueryPair>&) {
    return FakeGoogle::TokenAnswer{200, "{}", "application/json", 400ms};
  });
  SignInLimits limits = short_limits();
  limits.token_request = 100ms;
  outcome = sign_in_with_google(google.config(), browser, limits);
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().rfind("token request: Timeout", 0), 0u) << outcome->error();

  FakeGoogle::TokenAnswer broken;
  broken.body = R"({"id_token":"a.b.c","refresh_token":"r"})";
  broken.drop_connection = true;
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
  const auto query = split_form(browser.opened().at(0).substr(browser.opened()[0].find('?') + 1));
  const std::string redirect_uri = value_of(query, "redirect_uri");
  const auto port = static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(17)));
  EXPECT_FALSE(testing::raw_get(port, "/callback").connected);
}

TEST(GoogleSignIn, NoRedirectWithinTheLimit) {
  FakeGoogle google;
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
    return "state=" + form_encode(state) + (consents++ == 0 ? "&code=code-one" : "&code=code-two");
  });
  BrowserRecorder first_browser;
  BrowserRecorder second_browser;
  auto first = std::async(std::launch::async, [&] { return sign_in_with_google(google.config(), first_browser, short_limits()); });
  auto second = std::async(std::launch::async, [&] { return sign_in_with_google(google.config(), second_browser, short_limits()); });
  const auto a = first.get();
  const auto b = second.get();
  ASSERT_TRUE(a->ok()) << a->error();
  ASSERT_TRUE(b->ok()) << b->error();
  EXPECT_NE(a->value().sub, b->value().sub);
  EXPECT_EQ(a->value().refresh_token, "r-" + a->value().sub);
  EXPECT_EQ(b->value().refresh_token, "r-" + b->value().sub);
}

}  // namespace
}  // namespace velmora
