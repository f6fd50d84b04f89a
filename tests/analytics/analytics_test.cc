/*
 * Tests the analytics request bodies, using a fixed clock and a fixed random source so the JSON
 * can be compared byte for byte. The expected strings show keys in sorted order. The cases cover a
 * caller's properties replacing the fixed ones, and a failing random source giving no body. They
 * also cover the profile body, and real sources giving distinct 32-character lower-hex insert ids.
 */
#include "analytics/analytics.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const AnalyticsConfig kConfig{"http://127.0.0.1:1", "0123456789abcdef0123456789abcdef"};

AnalyticsSources fixed_sources() {
  return {[] { return std::int64_t{1700000000}; },
          [] {
            std::array<std::uint8_t, 16> bytes{};
            // Byte i is i*17, so the bytes run 0x00, 0x11 and so on up to 0xff, and the insert id
            // reads "00112233445566778899aabbccddeeff".
            for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
            return std::optional(bytes);
          }};
}

TEST(AnalyticsBodies, EventBodyByteForByte) {
  const auto body = analytics_event_body(kConfig, fixed_sources(), "dictation_completed", "sub-1",
                                         {{"words", 3}, {"chars", 14}, {"engine", "cloud"}});
  ASSERT_TRUE(body);
  EXPECT_EQ(
      *body,
      R"([{"event":"dictation_completed","properties":{"$insert_id":"00112233445566778899aabbccddeeff",)"
      R"("app_version":"0.1.1","chars":14,"distinct_id":"sub-1","engine":"cloud","os":"linux",)"
      R"("platform":"desktop","time":1700000000,"token":"0123456789abcdef0123456789abcdef","words":3}}])");
}

TEST(AnalyticsBodies, CallerKeysReplaceFixedOnes) {
  const auto body =
      analytics_event_body(kConfig, fixed_sources(), "app_launched", "s", {{"time", 5}, {"token", "mine"}});
  ASSERT_TRUE(body);
  const auto parsed = Json::parse(*body);
  EXPECT_EQ(parsed[0]["properties"]["time"], 5);
  EXPECT_EQ(parsed[0]["properties"]["token"], "mine");
}

TEST(AnalyticsBodies, FailingRandomSourceDropsTheSend) {
  auto sources = fixed_sources();
  // The empty optional plays a failed random source, and the body call must then give nothing.
  sources.random = [] { return std::optional<std::array<std::uint8_t, 16>>{}; };
  EXPECT_FALSE(analytics_event_body(kConfig, sources, "app_launched", "s", {}));
}

TEST(AnalyticsBodies, ProfileBodyByteForByte) {
  EXPECT_EQ(analytics_profile_body(kConfig, "sub-1", {{"$email", "a@b.c"}, {"first_name", "Ann"}}),
            R"([{"$distinct_id":"sub-1","$set":{"$email":"a@b.c","first_name":"Ann"},)"
            R"("$token":"0123456789abcdef0123456789abcdef"}])");
}

TEST(AnalyticsBodies, InsertIdsDifferAndAreLowerHex) {
  // Two bodies from the system sources; equal insert ids would mean the random bytes repeated.
  const AnalyticsSources real = system_analytics_sources();
  const auto a =
      Json::parse(*analytics_event_body(kConfig, real, "e", "s", {}))[0]["properties"]["$insert_id"];
  const auto b =
      Json::parse(*analytics_event_body(kConfig, real, "e", "s", {}))[0]["properties"]["$insert_id"];
  EXPECT_NE(a, b);
  const std::string id = a;
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace velmora
