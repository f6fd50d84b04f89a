// Runs a test twice: once in the classic locale and once with the process
// locale set to a non-English UTF-8 locale, as the desktop toolkit does from the
// environment. Turkish is chosen because its dotted/dotless i changes case
// mapping and it writes decimals with a comma.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

namespace velmora::testing {

inline constexpr const char* kForeignLocale = "tr_TR.UTF-8";

class ProcessLocaleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam().empty()) return;
    try {
      // Sets the C++ global locale and, through it, the C locale.
      std::locale::global(std::locale(GetParam()));
    } catch (const std::runtime_error&) {
      FAIL() << "locale " << GetParam() << " is not installed: run scripts/install-deps";
    }
  }
  void TearDown() override { std::locale::global(std::locale::classic()); }
};

inline std::string locale_test_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param.empty() ? "ClassicLocale" : "ForeignLocale";
}

}  // namespace velmora::testing

// Instantiates every TEST_P of `suite` in both locales.
#define VELMORA_IN_BOTH_LOCALES(suite)                                                                   \
  INSTANTIATE_TEST_SUITE_P(                                                                              \
      Locales, suite, ::testing::Values(std::string(), std::string(::velmora::testing::kForeignLocale)), \
      ::velmora::testing::locale_test_name)
