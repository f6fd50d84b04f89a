// The random values of one sign-in attempt: the PKCE code verifier with its S256
// challenge, and the state that ties the redirect to the attempt.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// `byte_count` bytes from the system's cryptographic random source, base64url
// without padding (ceil(4n/3) characters). None when the source fails.
std::optional<std::string> random_base64url(std::size_t byte_count);

// base64url (no padding) of the SHA-256 digest of the verifier's bytes.
std::string code_challenge_s256(std::string_view verifier);

struct AttemptSecrets {
  std::string code_verifier;   // 86 characters
  std::string code_challenge;  // 43 characters
  std::string state;           // 22 characters
};

// None when the random source fails.
std::optional<AttemptSecrets> make_attempt_secrets();

}  // namespace velmora
