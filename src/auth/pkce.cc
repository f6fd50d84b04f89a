/*
 * Makes the secrets of one sign-in attempt: random bytes from OpenSSL's generator become base64url
 * text, and the S256 challenge is the base64url SHA-256 of the verifier text itself.
 */
#include "auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <vector>

#include "base/base64.h"

namespace velmora {

std::optional<std::string> random_base64url(std::size_t byte_count) {
  // RAND_bytes takes an int count, so a larger request is refused here rather than cut short by
  // the cast.
  if (byte_count > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::vector<unsigned char> bytes(byte_count);
  // Zero bytes skip the generator and encode to an empty string.
  if (byte_count > 0 && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) return std::nullopt;
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string code_challenge_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::optional<AttemptSecrets> make_attempt_secrets() {
  // 64 bytes give 86 characters and 16 give 22.
  auto verifier = random_base64url(64);
  if (!verifier) return std::nullopt;
  auto state = random_base64url(16);
  if (!state) return std::nullopt;
  AttemptSecrets secrets;
  // Must run before the verifier is moved out below.
  secrets.code_challenge = code_challenge_s256(*verifier);
  secrets.code_verifier = std::move(*verifier);
  secrets.state = std::move(*state);
  return secrets;
}

}  // namespace velmora
