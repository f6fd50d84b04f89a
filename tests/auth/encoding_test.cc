/*
 * Tests the S256 PKCE challenge of a fixed verifier, the length, alphabet and uniqueness of
 * freshly made attempt secrets, and form encoding and decoding of values and ordered pairs,
 * including malformed escapes and invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <set>

#include "auth/form_encoding.h"
#include "auth/pkce.h"

namespace velmora {
namespace {

TEST(Pkce, ChallengeOfTheKnownVerifier) {
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

bool only_url_safe(const std::string& text) {
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

TEST(Pkce, AttemptValuesHaveTheirLengthsAndDiffer) {
  std::set<std::string> verifiers;
  for (int i = 0; i < 20; ++i) {
    const auto secrets = make_attempt_secrets();
    ASSERT_TRUE(secrets.has_value());
    // Unpadded base64url needs ceil(4n/3) characters for n bytes: 86 matches 64 bytes, 43 matches
    // 32, as random_base64url(32) confirms below, and 22 matches 16.
    EXPECT_EQ(secrets->code_verifier.size(), 86u);
    EXPECT_EQ(secrets->code_challenge.size(), 43u);
    EXPECT_EQ(secrets->state.size(), 22u);
    EXPECT_TRUE(only_url_safe(secrets->code_verifier)) << secrets->code_verifier;
    EXPECT_TRUE(only_url_safe(secrets->state)) << secrets->state;
    EXPECT_EQ(secrets->code_challenge, code_challenge_s256(secrets->code_verifier));
    verifiers.insert(secrets->code_verifier);
  }
  // The set drops duplicates, so a size of 20 means no verifier repeated.
  EXPECT_EQ(verifiers.size(), 20u);
  EXPECT_EQ(random_base64url(32)->size(), 43u);
}

TEST(FormEncoding, EncodesValues) {
  // Spaces become '+'; letters, digits and *-._ pass; every other byte, '~' included, becomes %XX
  // with uppercase hex, UTF-8 taken byte by byte.
  const struct {
    std::string_view value, encoded;
  } cases[] = {
      {"openid email profile", "openid+email+profile"},
      {"http://127.0.0.1:5000/callback", "http%3A%2F%2F127.0.0.1%3A5000%2Fcallback"},
      {"aZ09*-._", "aZ09*-._"},
      {"~!'()+&=%", "%7E%21%27%28%29%2B%26%3D%25"},
      {"\xc3\xa9", "%C3%A9"},
      {std::string_view("\0\x7f", 2), "%00%7F"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.value), c.encoded) << c.value;
}

TEST(FormEncoding, PairsKeepTheirOrderAndKeys) {
  const std::vector<QueryPair> pairs = {{"z key", "a b"}, {"a", ""}, {"m", "1/2"}};
  // Keys go out unencoded, as the space kept in "z key" shows; only values are encoded, and an
  // empty value still gets its '='.
  EXPECT_EQ(encode_query_pairs(pairs), (std::vector<std::string>{"z key=a+b", "a=", "m=1%2F2"}));
  EXPECT_EQ(join_query_pairs(pairs), "z key=a+b&a=&m=1%2F2");
}

TEST(FormEncoding, DecodesValues) {
  // A '%' not followed by two hex digits stays literal and decoding resumes at the next character:
  // "%%41" keeps the first '%' and decodes "%41" to "A".
  const struct {
    std::string_view value, decoded;
  } cases[] = {
      {"a+b", "a b"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"%41%42", "AB"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%41", "%zzA"},
      {"%%41", "%A"},
      {"%2B", "+"},
      {"%C3%A9", "\xc3\xa9"},
      {"%FFok", "\xef\xbf\xbdok"},  // an invalid byte becomes U+FFFD
      {"\xc3", "\xef\xbf\xbd"},
      {"%00", std::string_view("\0", 1)},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(form_decode(c.value), std::string(c.decoded)) << c.value;
}

}  // namespace
}  // namespace velmora
