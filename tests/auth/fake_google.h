// The parts of a Google sign-in that tests play themselves: a consent screen
// and a token endpoint on a fake HTTP service on 127.0.0.1, and a browser that
// follows the authorisation address to the consent screen and its redirect to
// the attempt's loopback listener.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/form_encoding.h"
#include "auth/google_config.h"
#include "auth/url_opener.h"
#include "base/time.h"
#include "jwt_builder.h"
#include "raw_http.h"
#include "support/fake_http_service.h"

namespace velmora::testing {

// Serves both as the configured client id and as the audience of the default issued ID token.
inline constexpr std::string_view kClientId =
    "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.example.test";
inline constexpr std::string_view kIssuer = "https://accounts.google.com";

// Splits a form-encoded text into its pairs, in order, values decoded.
inline std::vector<QueryPair> split_form(std::string_view text) {
  // Keys are kept raw and only values are decoded; a piece without '=' gives an empty value, so
  // "a=1+2&b" yields ("a", "1 2") and ("b", "").
  std::vector<QueryPair> pairs;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const std::size_t equals = piece.find('=');
    pairs.emplace_back(std::string(piece.substr(0, equals)),
                       equals == std::string_view::npos ? "" : form_decode(piece.substr(equals + 1)));
    // Without this break, npos + 1 wraps to 0, remove_prefix removes nothing and the loop never
    // ends.
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return pairs;
}

inline std::vector<std::string> keys_of(const std::vector<QueryPair>& pairs) {
  std::vector<std::string> keys;
  for (const auto& pair : pairs) keys.push_back(pair.first);
  return keys;
}

inline std::string value_of(const std::vector<QueryPair>& pairs, std::string_view key) {
  for (const auto& pair : pairs) {
    if (pair.first == key) return pair.second;
  }
  // A marker rather than an empty string, so a missing key never compares equal to a key sent with
  // an empty value.
  return "<absent>";
}

// Issued now and expiring 3600 seconds later, so the token is within its validity window while a
// test runs; tests pass another aud or sub to build tokens the client should refuse.
inline std::string id_token_for(std::string_view aud, std::string_view sub = "110248495921238986420") {
  return make_jwt(fmt::format(
      R"({{"iss":"{}","aud":"{}","sub":"{}","email":"ada@example.com","email_verified":true,"name":"Ada Lovelace",)"
      R"("given_name":"Ada","family_name":"Lovelace","picture":"https://example.com/ada.png","iat":{},"exp":{}}})",
      kIssuer, aud, sub, unix_now_seconds(), unix_now_seconds() + 3600));
}

// The consent screen and the token endpoint, both scripted.
class FakeGoogle {
 public:
  // Fed by position into ScriptedReply; the defaults give an immediate, complete 200 JSON reply.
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
    // Answers the authorisation address with a 302 to the redirect_uri it was given plus the
    // scripted query, which sends a following browser on to the attempt's loopback listener.
    m_service->on("/o/oauth2/v2/auth", [this](const test::RecordedRequest& request) {
      const auto pairs = split_form(request.target.substr(request.target.find('?') + 1));
      std::string location;
      {
        std::lock_guard lock(m_mutex);
        // The handlers and the two setters share m_mutex, so a script swapped in while the service
        // answers is never read half-assigned.
        location = value_of(pairs, "redirect_uri") + "?" + m_redirect_query(value_of(pairs, "state"));
      }
      return test::ScriptedReply{302, {{"Location", location}}};
    });
    m_service->on("/token", [this](const test::RecordedRequest& request) {
      TokenAnswer answer;
      {
        std::lock_guard lock(m_mutex);
        // The answer is copied out under the lock and the reply is built after it is released.
        answer = m_token_answer(split_form(request.body));
      }
      return test::ScriptedReply{answer.status,   {{"Content-Type", answer.content_type}},
                                 answer.body,     answer.delay,
                                 answer.cut_body, answer.drop_connection};
    });
  }

  GoogleOAuthConfig config() const {
    GoogleOAuthConfig config;
    config.client_id = std::string(kClientId);
    config.client_secret = "GOCSPX-testsecretAbCdEfGhIjKlMnOpQr";
    config.authorization_endpoint = m_service->url("/o/oauth2/v2/auth");
    config.token_endpoint = m_service->url("/token");
    // Both issuer spellings, with and without the scheme, are configured as accepted.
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

  // Keeps only requests to the token path, in the order the service recorded them.
  std::vector<test::RecordedRequest> token_requests() const {
    std::vector<test::RecordedRequest> found;
    for (auto& request : m_service->requests()) {
      if (request.path == "/token") found.push_back(std::move(request));
    }
    return found;
  }
  // What the default token script returns, for tests to compare against what the client kept.
  const std::string& issued_id_token() const { return m_issued_id_token; }

 private:
  mutable std::mutex m_mutex;
  std::unique_ptr<test::FakeHttpService> m_service;
  // By default the consent screen echoes the state it received and grants a fixed code and scope.
  std::function<std::string(const std::string&)> m_redirect_query = [](const std::string& state) {
    return "state=" + form_encode(state) + "&code=" + form_encode("4/0AeanS0b-code") + "&scope=email+openid";
  };
  // Built once at construction, with the test client id as audience, so its timestamps are those
  // of construction.
  const std::string m_issued_id_token = id_token_for(kClientId);
  std::function<TokenAnswer(const std::vector<QueryPair>&)> m_token_answer =
      [this](const std::vector<QueryPair>&) {
        return TokenAnswer{200,
                           fmt::format(R"({{"access_token":"ya29.x","expires_in":3599,"id_token":"{}",)"
                                       R"("refresh_token":"1//0g-refresh","scope":"openid email profile",)"
                                       R"("token_type":"Bearer"}})",
                                       m_issued_id_token)};
      };
};

// "http://127.0.0.1:<port><target>" split into its port and target.
inline std::pair<std::uint16_t, std::string> split_loopback_url(std::string_view url) {
  // Expects the exact loopback prefix; the port is the digits up to the first '/', the target the
  // rest, so "5000/cb?s=1" gives 5000 and "/cb?s=1".
  constexpr std::string_view prefix = "http://127.0.0.1:";
  EXPECT_EQ(url.substr(0, prefix.size()), prefix) << url;
  url.remove_prefix(prefix.size());
  const std::size_t slash = url.find('/');
  return {static_cast<std::uint16_t>(std::stoi(std::string(url.substr(0, slash)))),
          std::string(url.substr(slash))};
}

// Records the addresses it is asked to open and, like a browser, loads each on
// its own thread, following one redirect; keeps the page it ends on.
class BrowserRecorder final : public UrlOpener {
 public:
  // Follow visits each opened address, Ignore only records it, Refuse records it and then fails as
  // a machine without a browser would.
  enum class Mode { Follow, Ignore, Refuse };
  explicit BrowserRecorder(Mode mode = Mode::Follow) : m_mode(mode) {}
  // Waits for every visit not already taken by final_page, so no visiting thread outlives the
  // recorder.
  ~BrowserRecorder() override {
    for (auto& visit : m_visits) visit.wait();
  }

  // The address is recorded before the mode is checked, so refused and ignored opens still appear
  // in opened().
  Result<void> open(const std::string& url) override {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(url);
    if (m_mode == Mode::Refuse) return fail("no default browser");
    // The address is captured by value because the visit runs on its own thread after open
    // returns.
    if (m_mode == Mode::Follow)
      m_visits.push_back(std::async(std::launch::async, [url] { return visit(url); }));
    return success();
  }

  std::vector<std::string> opened() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
  }
  // The final answer of the first visit.
  RawReply final_page() {
    // The first pending visit is taken out under the lock and waited on outside it, so open can
    // still run meanwhile; each call consumes one visit, and at() throws when none was started.
    std::future<RawReply> visit;
    {
      std::lock_guard lock(m_mutex);
      visit = std::move(m_visits.at(0));
      m_visits.erase(m_visits.begin());
    }
    return visit.get();
  }

 private:
  // One GET, and on a 302 one more to its Location; a second redirect is returned as it is.
  static RawReply visit(const std::string& url) {
    const auto [port, target] = split_loopback_url(url);
    RawReply reply = raw_get(port, target);
    if (reply.status != 302) return reply;
    const auto [next_port, next_target] = split_loopback_url(reply.header("Location"));
    return raw_get(next_port, next_target);
  }

  Mode m_mode;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_opened;
  std::vector<std::future<RawReply>> m_visits;
};

}  // namespace velmora::testing
