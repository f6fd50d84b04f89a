/*
 * Tests myers_diff and myers_lcs_length over spans of any comparable element type. script renders
 * each step as a line marked "-", "+" or " ". Fixed cases pin the exact script, tie order
 * included. A word case shows that whole tokens compare as units, and a seeded random test checks
 * every script against an LCS worked out by dynamic programming.
 */
#include "base/myers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmora {
namespace {

// Each byte becomes one code point, so this widening is only meaningful for ASCII input.
std::u32string u32(std::string_view ascii) { return std::u32string(ascii.begin(), ascii.end()); }

// "-a" deleted, "+a" inserted, " a" equal.
template <typename T, typename Show>
std::vector<std::string> script(const std::vector<T>& a, const std::vector<T>& b, Show show) {
  std::vector<std::string> out;
  // Equal and Delete steps are read through old_index, and Insert steps through new_index, so each
  // case reads only the index its operation uses.
  for (const auto& step : myers_diff(std::span<const T>(a), std::span<const T>(b))) {
    switch (step.op) {
      case DiffOp::Equal:
        out.push_back(" " + show(a[step.old_index]));
        break;
      case DiffOp::Delete:
        out.push_back("-" + show(a[step.old_index]));
        break;
      case DiffOp::Insert:
        out.push_back("+" + show(b[step.new_index]));
        break;
    }
  }
  return out;
}

// Turns both strings into char32_t vectors to reuse the template. show narrows each character back
// to one char.
std::vector<std::string> char_script(std::string_view a, std::string_view b) {
  const auto ua = u32(a), ub = u32(b);
  return script(std::vector<char32_t>(ua.begin(), ua.end()), std::vector<char32_t>(ub.begin(), ub.end()),
                [](char32_t c) { return std::string(1, static_cast<char>(c)); });
}

using Script = std::vector<std::string>;

// Where an edit could go either way, deletions come before insertions: "ab" to "ba" gives -a, b,
// +a. In the classic pair the script has five edits (-A -B +B -B +C) and keeps four characters, C
// A B A.
TEST(MyersDiff, ScriptsFollowTheGreedySearchAndPutDeletionsFirst) {
  const struct {
    std::string_view a, b;
    Script steps;
  } cases[] = {
      {"", "", {}},
      {"", "ab", {"+a", "+b"}},
      {"ab", "", {"-a", "-b"}},
      {"abc", "abd", {" a", " b", "-c", "+d"}},
      {"ab", "ba", {"-a", " b", "+a"}},
      {"abc", "xyz", {"-a", "-b", "-c", "+x", "+y", "+z"}},
      // The classic example: D = 5.
      {"ABCABBA", "CBABAC", {"-A", "-B", " C", "+B", " A", " B", "-B", " A", "+C"}},
      {"aXbXc", "abc", {" a", "-X", " b", "-X", " c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(char_script(c.a, c.b), c.steps) << c.a << " -> " << c.b;
}

// Tokens compare whole, so "cafe" against "café" is one deletion plus one insertion, never a
// partial match.
TEST(MyersDiff, WorksOverWordTokens) {
  const std::vector<std::string> old_words = {"I", "met", "jon", "at", "the", "cafe"};
  const std::vector<std::string> new_words = {"I", "met", "John", "at", "the", "café", "today"};
  EXPECT_EQ(script(old_words, new_words, [](const std::string& w) { return w; }),
            (Script{" I", " met", "-jon", "+John", " at", " the", "-cafe", "+café", "+today"}));
}

// Reference LCS length by dynamic programming.
std::size_t dp_lcs(const std::u32string& a, const std::u32string& b) {
  // t[i][j] is the LCS length of the first i characters of a and the first j of b. Row and column
  // 0 stay 0. For "ab" and "ba" the result is 1.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// The fixed seed makes all 500 rounds repeatable. Alphabets of 2 to 5 letters keep repeats common,
// which is where diffs tend to go wrong.
TEST(MyersDiff, RandomScriptsAreShortestAndRebuildBothSides) {
  std::mt19937 random(12345);
  for (int round = 0; round < 500; ++round) {
    std::u32string a, b;
    const int alphabet = 2 + round % 4;
    // random() % 14 gives each side 0 to 13 characters, empty sides included.
    for (int i = static_cast<int>(random() % 14); i > 0; --i) a.push_back(U'a' + random() % alphabet);
    for (int i = static_cast<int>(random() % 14); i > 0; --i) b.push_back(U'a' + random() % alphabet);
    const std::span<const char32_t> sa(a.data(), a.size()), sb(b.data(), b.size());
    const auto steps = myers_diff(sa, sb);
    std::u32string rebuilt_a, rebuilt_b;
    std::size_t equal = 0;
    // Tracks whether an insertion came since the last equal step. A deletion after one fails the
    // run, which enforces the deletions-first order.
    bool inserted_in_run = false;
    for (const auto& step : steps) {
      if (step.op != DiffOp::Insert) rebuilt_a.push_back(a[step.old_index]);
      if (step.op != DiffOp::Delete) rebuilt_b.push_back(b[step.new_index]);
      if (step.op == DiffOp::Equal) {
        ++equal;
        EXPECT_EQ(a[step.old_index], b[step.new_index]);
        inserted_in_run = false;
      } else if (step.op == DiffOp::Insert) {
        inserted_in_run = true;
      } else {
        EXPECT_FALSE(inserted_in_run) << "a deletion after an insertion in one run";
      }
    }
    // Replaying every non-insert rebuilds a and every non-delete rebuilds b, so the indices cover
    // each element once and in order.
    ASSERT_EQ(rebuilt_a, a);
    ASSERT_EQ(rebuilt_b, b);
    const auto lcs = dp_lcs(a, b);
    // The edit count is |a| + |b| − 2 × equal, so matching the LCS proves the script is shortest.
    EXPECT_EQ(equal, lcs);
    // myers_lcs_length must agree with the LCS without building a script.
    EXPECT_EQ(myers_lcs_length(sa, sb), lcs);
  }
}

}  // namespace
}  // namespace velmora
