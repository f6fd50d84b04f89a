/*
 * Checks the two prompt builders against tables of cases. combine_prompts trims a profile prompt
 * and a user prompt, Unicode spaces included, and joins the non-empty ones with one space.
 * build_vocabulary_prompt trims the prompt and then appends trimmed terms within a byte budget.
 */
#include "recorder/prompt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(CombinePrompts, Examples) {
  const struct {
    std::optional<std::string> profile;
    std::string user;
    std::string out;
  } cases[] = {
      {"  Medical terms. ", "", "Medical terms."},
      {"A", "B", "A B"},
      {std::nullopt, "", ""},
      {std::nullopt, "  Names: Ada ", "Names: Ada"},
      {"\u3000", "\tB\n", "B"},  // Unicode white space is trimmed too
      {" ", " ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(combine_prompts(c.profile, c.user), c.out) << c.user;
}

// Traced: with budget 9, "alpha" takes 5 bytes and " beta" would reach 10, so only "alpha" is
// kept. With "kubernetes" second, the later "b" would fit at 7 bytes but is never tried, because
// the first term that does not fit ends the adding.
TEST(BuildVocabularyPrompt, Examples) {
  const struct {
    const char* what;
    std::string prompt;
    std::vector<std::string> terms;
    std::size_t budget;
    std::string out;
  } cases[] = {
      {"known and blank terms are passed over",
       "Use Kubernetes",
       {"Kubernetes", " ", "Helm"},
       800,
       "Use Kubernetes Helm"},
      {"exactly the budget", "", {"alpha", "beta"}, 10, "alpha beta"},
      {"one byte short", "", {"alpha", "beta"}, 9, "alpha"},
      {"a term that does not fit stops the adding", "", {"alpha", "kubernetes", "b"}, 9, "alpha"},
      {"comparison is case-sensitive", "Use Kubernetes", {"kubernetes"}, 800, "Use Kubernetes kubernetes"},
      {"terms are trimmed and kept in order", "  x ", {" b ", "a", "b"}, 800, "x b a"},
      {"a term already added is not added twice", "", {"Helm", "Helm"}, 800, "Helm"},
      {"a prompt over the budget stays whole", "a long prompt", {"x"}, 5, "a long prompt"},
      {"no terms", " p ", {}, 800, "p"},
      // Bytes, not characters: "é" is two bytes.
      {"budget counts bytes", "", {"\u00e9\u00e9", "a"}, 4, "\u00e9\u00e9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_vocabulary_prompt(c.prompt, c.terms, c.budget), c.out) << c.what;
}

TEST(BuildVocabularyPrompt, EightHundredByteBudget) {
  // 99 terms of 7 bytes plus separators: 100 terms would need 799 bytes, the
  // 101st would pass 800.
  std::vector<std::string> terms;
  // Zero-padding to three digits makes every term exactly 7 bytes, from term000 to term119.
  for (int i = 0; i < 120; ++i) terms.push_back(fmt::format("term{:03}", i));
  const std::string out = build_vocabulary_prompt("", terms, kVocabularyPromptBudget);
  // 100 terms and 99 spaces come to 799 bytes. Adding term100 would need 8 more bytes, reaching
  // 807, so the output stops at the hundredth term, term099.
  EXPECT_EQ(out.size(), 100u * 7 + 99);
  EXPECT_TRUE(out.ends_with("term099"));
}

}  // namespace
}  // namespace velmora
