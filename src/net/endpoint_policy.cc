/*
 * Decides which endpoints may be used: https to any host, plain http only to a loopback address
 * literal, any other scheme refused. Loopback is judged by parsing the host as an address and
 * never by resolving a name, so "localhost" over http is refused.
 */
#include "net/endpoint_policy.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "base/text.h"

namespace velmora {
namespace {

bool is_ipv4_address(const std::string& host, in_addr& address) {
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1;
}

// An IPv6 host comes in brackets; anything else is not one.
bool is_ipv6_address(std::string_view host, in6_addr& address) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  const std::string bare(host.substr(1, host.size() - 2));
  return ::inet_pton(AF_INET6, bare.c_str(), &address) == 1;
}

}  // namespace

bool is_loopback_address(std::string_view host) {
  in_addr v4{};
  // ntohl gives host byte order, so the top byte is the first number: every 127.x.y.z counts as
  // loopback.
  if (is_ipv4_address(std::string(host), v4)) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return is_ipv6_address(host, v6) && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

Result<void> endpoint_rule(std::string_view scheme, std::string_view host) {
  // The scheme is compared without regard to case, so "HTTPS" passes as well.
  if (ascii_iequals(scheme, "https")) return success();
  if (!ascii_iequals(scheme, "http"))
    return fail(ErrorKind::Invalid, "refused the endpoint's scheme `{}`; the endpoint must use https",
                scheme);
  if (is_loopback_address(host)) return success();
  return fail(
      ErrorKind::Invalid,
      "refused to send over plain http to a host other than this computer; the endpoint must use https");
}

}  // namespace velmora
