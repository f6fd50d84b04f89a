// What the token endpoint may answer: the reply body, and the ID token inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/token_reply.h"
#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const auto response = read_token_response(input);
  if (response) (void)tokens_from_response(*response);

  GoogleOAuthConfig config;
  config.client_id = "client";
  config.issuers = {"https://accounts.google.com"};
  (void)decode_id_token_claims(input, config, 1'700'000'000);
  // The same bytes as the payload of a well-formed token reach the claims reader.
  const std::string token = base64url_encode(R"({"alg":"RS256"})") + "." + base64url_encode(input) + ".";
  (void)decode_id_token_claims(token, config, 1'700'000'000);

  if (base64url_decode(base64url_encode(input)) != std::string(input)) std::abort();
  return 0;
}
