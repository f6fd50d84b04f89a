// Compact ID tokens for tests: header and payload as given, an arbitrary signature.
#pragma once

#include <string>
#include <string_view>

#include "base/base64.h"

namespace velmora::testing {

inline std::string make_jwt(std::string_view payload_json,
                            std::string_view header_json = R"({"alg":"RS256","kid":"k1","typ":"JWT"})") {
  return base64url_encode(header_json) + "." + base64url_encode(payload_json) + "." +
         base64url_encode("signature");
}

}  // namespace velmora::testing
