// Where velmora may send a request. One rule for every caller:
// - https to any host; the client verifies the peer's certificate and name.
// - plain http only to the loopback address: an IPv4 address in 127.0.0.0/8
//   or the IPv6 address ::1, written as an address. A host name is never the
//   loopback address, "localhost" included: what a name stands for is up to
//   the resolver and the hosts file, not to us.
// - no other scheme.
// The rule is applied to the scheme and host as libcurl's URL parser reads
// them (check_endpoint in http_client.h parses), so the address judged is the
// address the request goes to.
#pragma once

#include <string_view>

#include "base/result.h"

namespace velmora {

// `host` as the URL parser gives it: an IPv6 address in brackets.
bool is_loopback_address(std::string_view host);

// Succeeds when a request may go to `host` over `scheme`; the error says why not.
Result<void> endpoint_rule(std::string_view scheme, std::string_view host);

}  // namespace velmora
