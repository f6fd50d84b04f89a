#include "cleanup/phrase_matcher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

PhraseMatcher build(const std::vector<std::string_view>& phrases) {
  auto matcher = PhraseMatcher::create(phrases);
  EXPECT_TRUE(matcher.ok());
  return std::move(matcher).value();
}

// The semantics written out directly: the first start with any occurrence,
// the longest phrase there.
std::optional<PhraseMatch> brute_force_find(const std::vector<std::string>& phrases, std::string_view text,
                                            std::size_t from) {
  for (std::size_t start = from; start < text.size(); ++start) {
    std::size_t longest = 0;
    for (const auto& p : phrases)
      if (p.size() > longest && ascii_iequals(text.substr(start, p.size()), p)) longest = p.size();
    if (longest > 0) return PhraseMatch{start, start + longest};
  }
  return std::nullopt;
}

std::vector<PhraseMatch> brute_force_all(const std::vector<std::string>& phrases, std::string_view text) {
  std::vector<PhraseMatch> out;
  std::size_t from = 0;
  while (auto m = brute_force_find(phrases, text, from)) {
    out.push_back(*m);
    from = m->end;
  }
  return out;
}

TEST(PhraseMatcher, RefusesSetsThatWouldMatchEverywhere) {
  EXPECT_THAT(PhraseMatcher::create({}), test::FailsWith("phrase matcher needs at least one phrase"));
  EXPECT_THAT(PhraseMatcher::create({"a", ""}),
              test::FailsWith("phrase matcher cannot match an empty phrase"));
}

TEST(PhraseMatcher, LeftmostThenLongest) {
  const struct {
    std::vector<std::string_view> phrases;
    std::string_view text;
    std::vector<PhraseMatch> all;
  } cases[] = {
      // Earliest start wins even though a shorter phrase ends first.
      {{"bcd", "abcde"}, "xabcdex", {{1, 6}}},
      // Same start: the longer one.
      {{"ab", "abc"}, "abcab", {{0, 3}, {3, 5}}},
      // A longer candidate that dies leaves the shorter inner match.
      {{"abcd", "bc"}, "abce", {{1, 3}}},
      // Resumes after each match: no overlaps.
      {{"aa"}, "aaaaa", {{0, 2}, {2, 4}}},
      // ASCII folding only; multi-byte characters must match exactly.
      {{"THANK you."}, "thank YOU.", {{0, 10}}},
      {{"\xC3\xA9t\xC3\xA9"}, "\xC3\x89T\xC3\x89 \xC3\xA9T\xC3\xA9", {{6, 11}}},
      {{"x"}, "", {}},
  };
  for (const auto& c : cases) {
    const auto matcher = build(c.phrases);
    EXPECT_EQ(matcher.find_all(c.text), c.all) << c.text;
    EXPECT_EQ(matcher.is_match(c.text), !c.all.empty()) << c.text;
    EXPECT_EQ(matcher.find(c.text), c.all.empty() ? std::nullopt : std::optional(c.all.front())) << c.text;
  }
}

TEST(PhraseMatcher, AgreesWithABruteForceScan) {
  // A small alphabet with both cases makes overlaps, shared prefixes and
  // suffix-of-another-phrase cases frequent.
  const std::string alphabet = "abAB\xC3";
  std::mt19937 rng(20240611);
  auto random_text = [&](std::size_t max_length) {
    std::string s(std::uniform_int_distribution<std::size_t>(0, max_length)(rng), ' ');
    for (auto& c : s) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> phrases;
    const auto count = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < count; ++i) {
      auto p = random_text(5);
      if (p.empty()) p = "a";
      phrases.push_back(p);
    }
    const auto matcher = build({phrases.begin(), phrases.end()});
    const auto text = random_text(30);
    const auto expected = brute_force_all(phrases, text);
    ASSERT_EQ(matcher.find_all(text), expected) << "round " << round << " text " << text;
    ASSERT_EQ(matcher.find(text), brute_force_find(phrases, text, 0)) << "round " << round;
    ASSERT_EQ(matcher.is_match(text), !expected.empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace velmora
