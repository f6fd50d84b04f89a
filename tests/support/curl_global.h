// Included by a test program that makes HTTP requests: it sets up libcurl's
// process-wide state once before the first test, as main does for velmora.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace velmora::test {

class CurlGlobal : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};

// One registration per program, however many of its files include this.
inline const auto* const curl_global = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

}  // namespace velmora::test
