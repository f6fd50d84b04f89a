/*
 * Reads the token endpoint's JSON body and the ID token inside it. read_token_response only checks
 * that each key has the right kind; tokens_from_response then decides on content. An ID token is
 * split into three dot-separated parts: the header must decode and name an algorithm, the
 * signature must only decode, and the payload's claims are read and then checked in order: exp,
 * iss, aud. Failures from read_claims get the "decode id_token" context.
 */
#include "auth/token_reply.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "auth/json_record.h"
#include "base/base64.h"

namespace velmora {
namespace {

// Seconds past exp that a token still counts as fresh.
constexpr std::int64_t kExpiryLeewaySeconds = 60;
// The smallest lifetime id_token_expires_at will count.
constexpr std::int64_t kShortestLifetimeSeconds = 60;

// Absent or null gives none; an unsigned value above the i64 maximum fails as out of range; floats
// and other kinds fail naming their kind.
Result<std::optional<std::int64_t>> optional_whole_seconds(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::optional<std::int64_t>{};
  // is_number_integer is also true for unsigned numbers, so the unsigned case must come first to
  // catch values above the i64 maximum.
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail("invalid value for `{}`: out of the i64 range", key);
    return std::optional<std::int64_t>{static_cast<std::int64_t>(it->get<std::uint64_t>())};
  }
  if (it->is_number_integer()) return std::optional<std::int64_t>{it->get<std::int64_t>()};
  return fail("invalid type for `{}`: {}, expected i64", key, describe_json_value(*it, JsonDetail::kind));
}

// `exp` is a JSON number of Unix seconds; the token is good while now < exp + leeway.
Result<void> check_not_expired(const Json& exp, std::int64_t now) {
  // A negative now is treated as 0, so oldest is at least -60. Example: now 1000 gives oldest 940;
  // exp 941 is fresh, exp 940 has expired.
  const std::int64_t oldest = std::max<std::int64_t>(now, 0) - kExpiryLeewaySeconds;
  bool fresh = false;
  if (exp.is_number_unsigned()) {
    // When oldest is negative every unsigned exp is fresh; otherwise the comparison stays in
    // unsigned arithmetic.
    fresh = oldest < 0 || exp.get<std::uint64_t>() > static_cast<std::uint64_t>(oldest);
  } else if (exp.is_number_integer()) {
    fresh = exp.get<std::int64_t>() > oldest;
  } else if (exp.is_number_float()) {
    // A float exp is compared as a double, so fractional seconds are accepted.
    fresh = exp.get<double>() > static_cast<double>(oldest);
  } else {
    return fail("invalid type for `exp`: {}, expected a number", describe_json_value(exp, JsonDetail::kind));
  }
  if (!fresh) return fail("token has expired");
  return success();
}

// Passes when aud is the client id itself or a sequence holding it.
Result<void> check_audience(const Json& aud, const std::string& client_id) {
  if (aud.is_string()) {
    if (aud.get<std::string>() == client_id) return success();
    return fail("audience is not this client");
  }
  if (aud.is_array()) {
    // Every entry is type-checked before any is matched, so a sequence with one non-string entry
    // fails even when it also holds the client id.
    for (const auto& entry : aud) {
      if (!entry.is_string())
        return fail("invalid type in `aud`: {}, expected a string",
                    describe_json_value(entry, JsonDetail::kind));
    }
    for (const auto& entry : aud) {
      if (entry.get<std::string>() == client_id) return success();
    }
    return fail("audience is not this client");
  }
  return fail("invalid type for `aud`: {}, expected a string or a sequence",
              describe_json_value(aud, JsonDetail::kind));
}

// An empty result from record_optional_text is split in two: a key that is present is reported as
// null, an absent one as missing.
Result<std::string> required_text(const Json& record, std::string_view key) {
  VELMORA_ASSIGN_OR_RETURN(auto value, record_optional_text(record, key));
  if (!value) {
    if (record.contains(key)) return fail("invalid type for `{}`: null, expected a string", key);
    return missing_field(key);
  }
  return std::move(*value);
}

Result<IdTokenClaims> read_claims(std::string_view id_token, const GoogleOAuthConfig& config,
                                  std::int64_t now) {
  std::vector<std::string_view> parts;
  // Cuts at every dot and keeps empty parts: "a.b.c" gives three parts, "a..b.c" four and "a.b"
  // two.
  for (std::size_t start = 0;;) {
    const std::size_t dot = id_token.find('.', start);
    // For the last part dot is npos, and npos as the length takes the rest of the token.
    parts.push_back(id_token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return fail("not made of three dot-separated parts");

  const auto header_text = base64url_decode(parts[0]);
  if (!header_text) return fail("header is not base64url");
  VELMORA_ASSIGN_OR_RETURN(const auto header, parse_json_record(*header_text, "a token header", {"alg"}),
                           with_context("header"));
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string()) return fail("header names no algorithm");
  // The signature is only decoded to confirm it is base64url; its bytes are dropped.
  if (!base64url_decode(parts[2])) return fail("signature is not base64url");

  const auto payload_text = base64url_decode(parts[1]);
  if (!payload_text) return fail("payload is not base64url");
  VELMORA_ASSIGN_OR_RETURN(auto payload, parse_json_record(*payload_text, "struct IdTokenClaims",
                                                           {"sub", "email", "name", "given_name",
                                                            "family_name", "picture", "iss", "aud", "exp"}));

  IdTokenClaims claims;
  // sub and email are required and read before the optional text claims.
  VELMORA_ASSIGN_OR_RETURN(auto sub, required_text(payload, "sub"));
  claims.sub = std::move(sub);
  VELMORA_ASSIGN_OR_RETURN(auto email, required_text(payload, "email"));
  claims.email = std::move(email);
  // Pairs each optional claim key with its field so one loop reads all four.
  const struct {
    std::string_view key;
    std::optional<std::string>* field;
  } optional_claims[] = {{"name", &claims.name},
                         {"given_name", &claims.given_name},
                         {"family_name", &claims.family_name},
                         {"picture", &claims.picture}};
  for (const auto& claim : optional_claims) {
    VELMORA_ASSIGN_OR_RETURN(auto value, record_optional_text(payload, claim.key));
    *claim.field = std::move(value);
  }

  // exp is checked only after every text claim has been read, so a wrong-kind text claim is
  // reported before an expiry.
  const auto exp = payload.find("exp");
  if (exp == payload.end() || exp->is_null()) return missing_field("exp");
  VELMORA_TRY(check_not_expired(*exp, now));

  // The issuer must equal one of the configured issuers exactly.
  VELMORA_ASSIGN_OR_RETURN(auto iss, required_text(payload, "iss"));
  if (std::find(config.issuers.begin(), config.issuers.end(), iss) == config.issuers.end())
    return fail("issuer is not accepted");

  const auto aud = payload.find("aud");
  // A null aud counts as missing, as exp does above.
  if (aud == payload.end() || aud->is_null()) return missing_field("aud");
  VELMORA_TRY(check_audience(*aud, config.client_id));
  return claims;
}

}  // namespace

// Each text key is read with record_optional_text, and expires_in must be whole seconds.
Result<TokenResponse> read_token_response(std::string_view body) {
  VELMORA_ASSIGN_OR_RETURN(auto record, parse_json_record(body, "struct TokenResponse",
                                                          {"id_token", "refresh_token", "expires_in", "error",
                                                           "error_description"}));
  TokenResponse response;
  const struct {
    std::string_view key;
    std::optional<std::string>* field;
  } texts[] = {{"id_token", &response.id_token},
               {"refresh_token", &response.refresh_token},
               {"error", &response.error},
               {"error_description", &response.error_description}};
  for (const auto& text : texts) {
    VELMORA_ASSIGN_OR_RETURN(auto value, record_optional_text(record, text.key));
    *text.field = std::move(value);
  }
  VELMORA_ASSIGN_OR_RETURN(auto expires_in, optional_whole_seconds(record, "expires_in"));
  response.expires_in = expires_in;
  return response;
}

Result<GoogleTokens> tokens_from_response(const TokenResponse& response) {
  // error is checked first, so a reply carrying both an error and tokens fails; an absent
  // description shows as empty parentheses.
  if (response.error)
    return fail("google token error: {} ({})", *response.error, response.error_description.value_or(""));
  if (!response.id_token) return fail("missing id_token");
  if (!response.refresh_token) return fail("missing refresh_token (need prompt=consent)");
  // Without expires_in the lifetime is taken as 3600 seconds.
  return GoogleTokens{*response.id_token, *response.refresh_token, response.expires_in.value_or(3600)};
}

Result<IdTokenClaims> decode_id_token_claims(std::string_view id_token, const GoogleOAuthConfig& config,
                                             std::int64_t now) {
  VELMORA_ASSIGN_OR_RETURN(auto claims, read_claims(id_token, config, now), with_context("decode id_token"));
  return claims;
}

// Example: now 1000 with expires_in 30, 0 or a negative value gives 1060; expires_in 600 gives
// 1600.
std::int64_t id_token_expires_at(std::int64_t now, std::int64_t expires_in) {
  const std::int64_t lifetime = std::max(expires_in, kShortestLifetimeSeconds);
  // Returns the i64 maximum instead of letting now + lifetime overflow.
  if (lifetime > std::numeric_limits<std::int64_t>::max() - now)
    return std::numeric_limits<std::int64_t>::max();
  return now + lifetime;
}

}  // namespace velmora
