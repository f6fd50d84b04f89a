/*
 * Checks check_endpoint, which allows https to any host and plain http only to a loopback address,
 * and which returns fixed refusal texts for other schemes, an empty URL and an unparsable one. It
 * also checks is_loopback_address on bare host strings.
 */
#include "net/endpoint_policy.h"

#include <gtest/gtest.h>

#include "net/http_client.h"

namespace velmora {
namespace {

constexpr std::string_view kOtherHost =
    "refused to send over plain http to a host other than this computer; the endpoint must use https";

// The URL as libcurl parses it decides: numeric forms of an address are the
// address, a trailing dot makes a name.
TEST(CheckEndpoint, Urls) {
  // Scheme and host case do not matter. Any 127.x.y.z address counts as loopback, while names such
  // as localhost, the unspecified addresses and an IPv4-mapped IPv6 address do not.
  const struct {
    std::string url;
    std::string refusal;  // empty: allowed
  } cases[] = {
      {"https://api.example.com/speech-to-text", ""},
      {"HTTPS://API.EXAMPLE.COM/x", ""},
      {"https://192.168.1.20/x", ""},
      {"http://127.0.0.1:8080/transcribe", ""},
      {"HTTP://127.0.0.1/", ""},
      {"http://127.5.6.7/", ""},
      {"http://127.255.255.255/", ""},
      {"http://2130706433/", ""},
      {"http://0x7f.1/", ""},
      {"http://[::1]:9/", ""},
      {"http://[0:0:0:0:0:0:0:1]/", ""},
      {"http://user@127.0.0.1/", ""},
      {"http://192.168.1.20/", std::string(kOtherHost)},
      {"http://10.0.0.1/", std::string(kOtherHost)},
      {"http://126.255.255.255/", std::string(kOtherHost)},
      {"http://128.0.0.1/", std::string(kOtherHost)},
      {"http://0.0.0.0/", std::string(kOtherHost)},
      {"http://[::2]/", std::string(kOtherHost)},
      {"http://[::]/", std::string(kOtherHost)},
      {"http://[::ffff:127.0.0.1]/", std::string(kOtherHost)},
      {"http://localhost:8080/", std::string(kOtherHost)},
      {"http://LOCALHOST/", std::string(kOtherHost)},
      {"http://127.0.0.1./", std::string(kOtherHost)},
      {"http://127.0.0.1.example.com/", std::string(kOtherHost)},
      {"http://example.com/", std::string(kOtherHost)},
      {"ftp://127.0.0.1/", "refused the endpoint's scheme `ftp`; the endpoint must use https"},
      {"file:///etc/hostname", "refused the endpoint's scheme `file`; the endpoint must use https"},
      {"", "no endpoint URL is set"},
      {"127.0.0.1:80/transcribe", "the endpoint URL is not valid: "},
      {"not a url", "the endpoint URL is not valid: "},
  };
  // The loop keeps going after a case fails, so one run reports every mismatch.
  for (const auto& c : cases) {
    const auto checked = check_endpoint(c.url);
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked.ok()) << c.url << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked.ok()) << c.url;
      // A refusal ending in ": " is a prefix only, because the rest is the parser's own message.
      if (c.refusal.ends_with(": "))
        EXPECT_TRUE(checked.error().starts_with(c.refusal)) << c.url << ": " << checked.error();
      else
        EXPECT_EQ(checked.error(), c.refusal) << c.url;
    }
  }
}

// The host is given as it appears in a URL. An IPv6 address counts only inside brackets,
// surrounding spaces are not trimmed, names never count, and brackets around an IPv4 address or an
// IPv4-mapped form are refused.
TEST(IsLoopbackAddress, AddressesOnly) {
  const struct {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.0.0.0", true},   {"127.1.2.3", true},    {"[::1]", true},
      {"126.0.0.1", false}, {"::1", false},        {"[::1", false},        {"localhost", false},
      {"", false},          {"127.0.0.1 ", false}, {"[127.0.0.1]", false}, {"[::ffff:7f00:1]", false},
  };
  // The host goes into the failure message to name the case.
  for (const auto& c : cases) EXPECT_EQ(is_loopback_address(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace velmora
