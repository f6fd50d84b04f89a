#include "base/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Base64, EncodesInBothAlphabets) {
  const struct {
    std::string_view bytes, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},  // the two characters the alphabets differ in
      {std::string_view("\0\x01\xff", 3), "AAH/", "AAH_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.standard;
    EXPECT_EQ(base64_decode(c.standard), std::string(c.bytes)) << c.standard;
    EXPECT_EQ(base64url_encode(c.bytes), c.url) << c.url;
    EXPECT_EQ(base64url_decode(c.url), std::string(c.bytes)) << c.url;
  }
}

TEST(Base64, RefusesWhatNoEncodingProduces) {
  for (const std::string_view text : {
           "Zg",        // unpadded
           "Zg=",       // short of a group
           "Zh==",      // bits below the last byte set
           "Zm9=",      // likewise, one "=" of padding
           "Zm=v",      // "=" inside a group
           "Zg==Zm9v",  // padding before the end
           "====",      // padding alone
           "Z===",      // three "="
           "-_-_",      // the URL-safe alphabet
           "Zm 9v",     // white space
           "Zm9v\n",
       }) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
  for (const std::string_view text : {"Zg==", "Zm9v+A", "Zm9v/A", "Z", "Zm9vY", "Zm 9v", "Zm9v\n"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace velmora
