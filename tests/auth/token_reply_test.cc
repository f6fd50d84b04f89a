/*
 * These tests check the two stages that turn a token reply into an account. read_token_response
 * parses the body strictly: it checks each field's type, refuses repeated keys and rejects
 * fractional or out-of-range integers. tokens_from_response then judges what the parsed reply
 * says: an error field, a missing id_token or a missing refresh_token. id_token_expires_at turns a
 * lifetime into an absolute time. decode_id_token_claims splits the ID token into its three parts,
 * decodes the header and payload, and checks expiry with a leeway, the issuer and the audience
 * against the configuration. make_google_account combines the checked claims with the tokens.
 */
#include "auth/token_reply.h"

#include <gtest/gtest.h>

#include <limits>

#include "auth/google_signin.h"
#include "jwt_builder.h"

namespace velmora {
namespace {

using testing::make_jwt;

TEST(TokenReply, JudgedByContent) {
  const struct {
    std::string_view body;
    std::string_view outcome;  // "ok" or the error text after reading and judging
  } cases[] = {
      {R"({"id_token":"i","refresh_token":"r","expires_in":3599,"scope":"openid","token_type":"Bearer"})",
       "ok"},
      {R"({"error":"invalid_grant","error_description":"Bad Request"})",
       "google token error: invalid_grant (Bad Request)"},
      {R"({"error":"invalid_grant"})", "google token error: invalid_grant ()"},
      {R"({"error":"invalid_grant","error_description":null})", "google token error: invalid_grant ()"},
      {R"({"id_token":"i","refresh_token":"r","error":"server_error"})",
       "google token error: server_error ()"},
      {R"({"id_token":"i"})", "missing refresh_token (need prompt=consent)"},
      {R"({"id_token":"i","refresh_token":null})", "missing refresh_token (need prompt=consent)"},
      {R"({"refresh_token":"r"})", "missing id_token"},
      {R"({})", "missing id_token"},
      {R"({"error":null,"id_token":"i","refresh_token":"r"})", "ok"},
  };
  // Every body in this table parses. Each failure therefore comes from judging the content: an
  // error field wins even when both tokens are present, a null behaves like an absent field, and
  // id_token is checked before refresh_token.
  for (const auto& c : cases) {
    const auto response = read_token_response(c.body);
    ASSERT_TRUE(response.ok()) << c.body << ": " << response.error();
    const auto tokens = tokens_from_response(*response);
    EXPECT_EQ(tokens.ok() ? "ok" : tokens.error(), c.outcome) << c.body;
  }
}

TEST(TokenReply, TokensAndLifetime) {
  const auto with_lifetime =
      tokens_from_response(*read_token_response(R"({"id_token":"i","refresh_token":"r","expires_in":-5})"));
  ASSERT_TRUE(with_lifetime.ok());
  EXPECT_EQ(with_lifetime->id_token, "i");
  EXPECT_EQ(with_lifetime->refresh_token, "r");
  EXPECT_EQ(with_lifetime->expires_in, -5);
  const auto without =
      tokens_from_response(*read_token_response(R"({"id_token":"i","refresh_token":"r","expires_in":null})"));
  // A null expires_in falls back to 3600.
  EXPECT_EQ(without->expires_in, 3600);
}

TEST(TokenReply, UnreadableReplies) {
  const struct {
    std::string_view body;
    std::string_view error;
  } cases[] = {
      {"", "not valid JSON (at byte 1)"},
      {"<html><body>Bad Gateway</body></html>", "not valid JSON (at byte 1)"},
      {R"({"id_token":"i",)", "not valid JSON (at byte 17)"},
      {"[]", "invalid type: a sequence, expected struct TokenResponse"},
      {R"("secret-looking text")", "invalid type: a string, expected struct TokenResponse"},
      {"null", "invalid type: null, expected struct TokenResponse"},
      {R"({"id_token":"a","id_token":"b"})", "duplicate field `id_token`"},
      {R"({"x-private":1,"x-private":2})", "duplicate key in struct TokenResponse"},
      {R"({"expires_in":3600.5})", "invalid type for `expires_in`: a floating point number, expected i64"},
      {R"({"expires_in":3600.0})", "invalid type for `expires_in`: a floating point number, expected i64"},
      {R"({"expires_in":1e3})", "invalid type for `expires_in`: a floating point number, expected i64"},
      {R"({"expires_in":9223372036854775808})", "invalid value for `expires_in`: out of the i64 range"},
      {R"({"expires_in":"3600"})", "invalid type for `expires_in`: a string, expected i64"},
      {R"({"id_token":17})", "invalid type for `id_token`: an integer, expected a string"},
      {R"({"error":{"code":400}})", "invalid type for `error`: a map, expected a string"},
      {R"({"a":1e400})", "not valid JSON (a number out of range)"},
  };
  for (const auto& c : cases) {
    const auto response = read_token_response(c.body);
    ASSERT_FALSE(response.ok()) << c.body;
    EXPECT_EQ(response.error(), c.error) << c.body;
  }
  // Bounds of the signed range are fine; nested repeats are not the reply's own keys.
  EXPECT_EQ(read_token_response(R"({"expires_in":-9223372036854775808})")->expires_in,
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_token_response(R"({"expires_in":9223372036854775807})")->expires_in,
            std::numeric_limits<std::int64_t>::max());
  // Duplicate checking covers only the reply's own top-level keys. A repeat inside a nested value
  // is accepted.
  EXPECT_TRUE(read_token_response(R"({"extra":{"a":1,"a":2},"id_token":"i"})").ok());
}

// The absolute expiry is now plus the lifetime, but never less than now plus 60 and never past the
// largest i64. For example, 30 gives now + 60, and max - now gives exactly max, where the plain
// sum would overflow.
TEST(AccountExpiry, LifetimeOfAtLeastSixtySeconds) {
  constexpr std::int64_t now = 1'700'000'000;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t expires_in, expires_at;
  } cases[] = {
      {3600, now + 3600},
      {3599, now + 3599},
      {61, now + 61},
      {60, now + 60},
      {30, now + 60},
      {0, now + 60},
      {-5, now + 60},
      {std::numeric_limits<std::int64_t>::min(), now + 60},
      {max, max},
      {max - now, max},
      {max - now - 1, max - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(id_token_expires_at(now, c.expires_in), c.expires_at) << c.expires_in;
}

class IdTokenClaimsTest : public ::testing::Test {
 protected:
  // The fixed clock that every decode in this fixture checks expiry against.
  static constexpr std::int64_t kNow = 1'700'000'000;

  GoogleOAuthConfig config() const {
    GoogleOAuthConfig c;
    c.client_id = "123456789012-abc.apps.example.test";
    // Two issuer spellings are accepted, and each must match exactly.
    c.issuers = {"https://accounts.google.com", "accounts.google.com"};
    return c;
  }

  Result<IdTokenClaims> decode(std::string_view payload_json) const {
    // make_jwt wraps the given payload in a token, so each case only has to vary the claims.
    return decode_id_token_claims(make_jwt(payload_json), config(), kNow);
  }
};

TEST_F(IdTokenClaimsTest, ReadsTheIdentity) {
  const auto claims = decode(
      R"({"iss":"https://accounts.google.com","aud":"123456789012-abc.apps.example.test","sub":"1098","email":"ada@example.com",
          "email_verified":true,"name":"Ada L","given_name":"Ada","family_name":"L","picture":"https://p/x.png","exp":1700003600,"iat":1700000000})");
  ASSERT_TRUE(claims.ok()) << claims.error();
  EXPECT_EQ(claims->sub, "1098");
  EXPECT_EQ(claims->email, "ada@example.com");
  EXPECT_EQ(claims->name, "Ada L");
  EXPECT_EQ(claims->given_name, "Ada");
  EXPECT_EQ(claims->family_name, "L");
  EXPECT_EQ(claims->picture, "https://p/x.png");

  const auto sparse = decode(
      R"({"iss":"accounts.google.com","aud":"123456789012-abc.apps.example.test","sub":"1","email":"","name":null,"exp":1700000001})");
  ASSERT_TRUE(sparse.ok()) << sparse.error();
  EXPECT_EQ(sparse->email, "");
  // A null claim stays unset, the same as an absent one. An empty email is accepted as a value.
  EXPECT_FALSE(sparse->name.has_value());
  EXPECT_FALSE(sparse->given_name.has_value());

  // Absent claims become empty texts.
  EXPECT_EQ(make_google_account(*sparse, GoogleTokens{"id", "refresh", 3599}, kNow),
            (Account{"1", "", "", "", "", "", "id", kNow + 3599, "refresh"}));
}

TEST_F(IdTokenClaimsTest, ChecksExpiryIssuerAndAudience) {
  const std::string aud = R"("aud":"123456789012-abc.apps.example.test")";
  const std::string iss = R"("iss":"https://accounts.google.com")";
  const std::string who = R"("sub":"1","email":"a@b.c")";
  const auto payload = [&](std::string_view a, std::string_view i, std::string_view exp) {
    // The payload always starts with sub and email. Each non-empty part is appended, so passing ""
    // leaves that claim out entirely.
    std::string out = "{" + who;
    for (const std::string_view part : {a, i, exp}) {
      if (!part.empty()) out += "," + std::string(part);
    }
    return out + "}";
  };
  const struct {
    std::string payload;
    std::string_view error;  // empty: accepted
  } cases[] = {
      {payload(aud, iss, R"("exp":1700000001)"), ""},
      {payload(aud, iss, R"("exp":1699999941)"), ""},  // 59 s past: within the leeway
      {payload(aud, iss, R"("exp":1699999940)"), "decode id_token: token has expired"},
      {payload(aud, iss, R"("exp":1699999940.5)"), ""},
      {payload(aud, iss, R"("exp":1000)"), "decode id_token: token has expired"},
      {payload(aud, iss, R"("exp":-1)"), "decode id_token: token has expired"},
      {payload(aud, iss, R"("exp":18446744073709551615)"), ""},
      {payload(aud, iss, ""), "decode id_token: missing field `exp`"},
      {payload(aud, iss, R"("exp":null)"), "decode id_token: missing field `exp`"},
      {payload(aud, iss, R"("exp":"1700000001")"),
       "decode id_token: invalid type for `exp`: a string, expected a number"},
      {payload(aud, R"("iss":"https://evil.example")", R"("exp":1700000001)"),
       "decode id_token: issuer is not accepted"},
      {payload(aud, R"("iss":"https://accounts.google.com/")", R"("exp":1700000001)"),
       "decode id_token: issuer is not accepted"},
      {payload(aud, "", R"("exp":1700000001)"), "decode id_token: missing field `iss`"},
      {payload(R"("aud":"other-client")", iss, R"("exp":1700000001)"),
       "decode id_token: audience is not this client"},
      {payload(R"("aud":["other","123456789012-abc.apps.example.test"])", iss, R"("exp":1700000001)"), ""},
      {payload(R"("aud":["other"])", iss, R"("exp":1700000001)"),
       "decode id_token: audience is not this client"},
      {payload(R"("aud":[])", iss, R"("exp":1700000001)"), "decode id_token: audience is not this client"},
      {payload(R"("aud":[7,"123456789012-abc.apps.example.test"])", iss, R"("exp":1700000001)"),
       "decode id_token: invalid type in `aud`: an integer, expected a string"},
      {payload(R"("aud":{"a":1})", iss, R"("exp":1700000001)"),
       "decode id_token: invalid type for `aud`: a map, expected a string or a sequence"},
      {payload("", iss, R"("exp":1700000001)"), "decode id_token: missing field `aud`"},
  };
  for (const auto& c : cases) {
    const auto claims = decode(c.payload);
    EXPECT_EQ(claims.ok() ? "" : claims.error(), c.error) << c.payload;
  }
}

TEST_F(IdTokenClaimsTest, RefusesMalformedTokens) {
  const std::string good_payload =
      R"({"iss":"accounts.google.com","aud":"123456789012-abc.apps.example.test","sub":"1","email":"a@b.c","exp":1700000001})";
  const std::string body = base64url_encode(good_payload);
  const std::string header = base64url_encode(R"({"alg":"RS256"})");
  const struct {
    std::string token;
    std::string_view error;
  } cases[] = {
      {"", "decode id_token: not made of three dot-separated parts"},
      {header + "." + body, "decode id_token: not made of three dot-separated parts"},
      {header + "." + body + ".c2ln.extra", "decode id_token: not made of three dot-separated parts"},
      {header + "=." + body + ".c2ln", "decode id_token: header is not base64url"},
      {header + "." + body + "=.c2ln", "decode id_token: payload is not base64url"},
      {header + "." + body + ".c2ln+", "decode id_token: signature is not base64url"},
      {base64url_encode("{}") + "." + body + ".c2ln", "decode id_token: header names no algorithm"},
      {base64url_encode(R"({"alg":5})") + "." + body + ".c2ln", "decode id_token: header names no algorithm"},
      {base64url_encode("[1]") + "." + body + ".c2ln",
       "decode id_token: header: invalid type: a sequence, expected a token header"},
      {header + "." + base64url_encode("not json") + ".c2ln", "decode id_token: not valid JSON (at byte 2)"},
      {header + "." + base64url_encode("[]") + ".c2ln",
       "decode id_token: invalid type: a sequence, expected struct IdTokenClaims"},
      {make_jwt(R"({"sub":"1","sub":"2","email":"a@b.c"})"), "decode id_token: duplicate field `sub`"},
      {make_jwt(R"({"email":"a@b.c"})"), "decode id_token: missing field `sub`"},
      {make_jwt(R"({"sub":"1"})"), "decode id_token: missing field `email`"},
      {make_jwt(R"({"sub":null,"email":"a@b.c"})"),
       "decode id_token: invalid type for `sub`: null, expected a string"},
      {make_jwt(R"({"sub":12,"email":"a@b.c"})"),
       "decode id_token: invalid type for `sub`: an integer, expected a string"},
      {make_jwt(R"({"sub":"1","email":"a@b.c","picture":false})"),
       "decode id_token: invalid type for `picture`: a boolean, expected a string"},
  };
  for (const auto& c : cases) {
    const auto claims = decode_id_token_claims(c.token, config(), kNow);
    ASSERT_FALSE(claims.ok()) << c.token;
    EXPECT_EQ(claims.error(), c.error) << c.token;
  }
  EXPECT_TRUE(
      decode_id_token_claims(header + "." + body + ".", config(), kNow).ok());  // an empty signature part
}

TEST_F(IdTokenClaimsTest, NoIssuerIsAcceptedWhenNoneIsConfigured) {
  GoogleOAuthConfig bare = config();
  // With no configured issuers, nothing matches, not even an empty iss claim.
  bare.issuers.clear();
  const auto claims = decode_id_token_claims(
      make_jwt(
          R"({"iss":"","aud":"123456789012-abc.apps.example.test","sub":"1","email":"a@b.c","exp":1700000001})"),
      bare, kNow);
  ASSERT_FALSE(claims.ok());
  EXPECT_EQ(claims.error(), "decode id_token: issuer is not accepted");
}

}  // namespace
}  // namespace velmora
