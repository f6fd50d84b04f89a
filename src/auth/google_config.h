// The Google OAuth client velmora signs in with, fixed when the program is
// built. Never stored in config.json, never sent to a page, never logged.
#pragma once

#include <string>
#include <vector>

namespace velmora {

struct GoogleOAuthConfig {
  std::string client_id;
  std::string client_secret;
  std::string authorization_endpoint;  // full address, path /o/oauth2/v2/auth
  std::string token_endpoint;          // full address, path /token
  std::vector<std::string> issuers;    // what an ID token's `iss` may carry
};

// The values this build was configured with. The client id and secret come
// from outside the repository; a build without a client id cannot sign in.
GoogleOAuthConfig google_oauth_build_config();

}  // namespace velmora
