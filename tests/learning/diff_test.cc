#include "learning/diff.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DiffTokens, TrimsAsciiPunctuationOnly) {
  EXPECT_EQ(diff_tokens("  Hello, world!  don't e.g. «quote» -- "),
            (std::vector<std::string>{"Hello", "world", "don't", "e.g", "«quote»"}));
  EXPECT_EQ(diff_tokens("a\u00A0b\u3000c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(diff_tokens(" ... ! ").empty());
}

TEST(DiffPairs, Examples) {
  const struct {
    std::string_view pasted, edited;
    std::vector<DiffPair> pairs;
  } cases[] = {
      {"I met jon at the cafe yesterday to discuss the plan",
       "I met John at the café yesterday to discuss the plan.",
       {{"jon", "John", "I met John at the café yesterday"},
        {"cafe", "café", "met John at the café yesterday to discuss the"}}},
      // Punctuation, spacing and letter case alone teach nothing.
      {"Hello, world.", "Hello   world!", {}},
      {"we met in paris", "we met in Paris", {}},
      {"", "", {}},
      {"send report", "send the report", {{"", "the", "send the report"}}},
      {"send the report", "send report", {{"the", "", "send report"}}},
      {"hello world", "", {{"hello world", "", ""}}},
      {"", "brand new", {{"", "brand new", "brand new"}}},
      {"deploy with cooper netties today",
       "deploy with Kubernetes today",
       {{"cooper netties", "Kubernetes", "deploy with Kubernetes today"}}},
      // Two changes around one equal word are two pairs.
      {"a b c", "x b y", {{"a", "x", "x b y"}, {"c", "y", "x b y"}}},
      // A case change beside a real change belongs to the same run.
      {"the big cat", "the Big dog", {{"big cat", "Big dog", "the Big dog"}}},
      // The window reaches 4 words each side and no further.
      {"one two three four five six seven eight nine ten",
       "one two three four five SIX! seven eight nine ten",
       {}},
      {"one two three four five six seven eight nine ten",
       "one two three four five 6 seven eight nine ten",
       {{"six", "6", "two three four five 6 seven eight nine ten"}}},
      // A swap: the diff keeps the later equal word and reports a deletion
      // before an insertion.
      {"a b", "b a", {{"a", "", "b a"}, {"", "a", "b a"}}},
      {"x a b y", "x b a y", {{"a", "", "x b a y"}, {"", "a", "x b a y"}}},
      // A repeated word: the first occurrence stays equal.
      {"go go now", "go now", {{"go", "", "go now"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diff_pairs(c.pasted, c.edited, 4), c.pairs) << c.pasted << " -> " << c.edited;
}

TEST(DiffPairs, WindowIsTheCallersChoice) {
  EXPECT_EQ(diff_pairs("a b c d e", "a b X d e", 1), (std::vector<DiffPair>{{"c", "X", "b X d"}}));
  EXPECT_EQ(diff_pairs("a b c d e", "a b X d e", 0), (std::vector<DiffPair>{{"c", "X", "X"}}));
}

TEST(IsVocabularyCandidate, Terms) {
  const struct {
    std::string_view right;
    bool candidate;
  } cases[] = {
      {"John", true},      {"Kubernetes", true}, {"NASA", true},  {"  Paris\t", true},
      {"iPhone", true},    {"ÉtA", true},        {"café", false}, {"kubectl", false},
      {"New York", false}, {"Ok", false},        {"Xé", false},   {"THE", false},
      {"Would", false},    {"", false},          {"   ", false},  {"Élan", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_vocabulary_candidate({"w", std::string(c.right), ""}), c.candidate) << c.right;
}

}  // namespace
}  // namespace velmora
