#include "learning/apply_corrections.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

CorrectionRow row(std::string wrong, std::string right, std::int64_t count = 1,
                  std::optional<std::string> context = std::nullopt) {
  CorrectionRow r;
  r.wrong = std::move(wrong);
  r.right = std::move(right);
  r.count = count;
  r.context = std::move(context);
  r.app_bundle_id = "editor";
  r.source = "manual";
  return r;
}

enum class Passes { ExactOnly, Both, Either };

TEST(ApplyCorrections, Examples) {
  const struct {
    std::vector<CorrectionRow> rows;
    Passes passes;
    std::string_view text, out;
  } cases[] = {
      {{row("teh", "the", 3), row("new york", "New York", 2)},
       Passes::Either,
       "Teh weather in new york. Tehran is far.",
       "the weather in New York. Tehran is far."},
      // The underscore is a word character, the full stop is not.
      {{row("id", "ID")}, Passes::Either, "my_id is id.", "my_id is ID."},
      // Only 'query' of the context counts; it may sit inside a longer word.
      {{row("sequel", "SQL", 1, "run the query on")},
       Passes::Either,
       "Write a sequel query",
       "Write a SQL query"},
      {{row("sequel", "SQL", 1, "run the query on")},
       Passes::Either,
       "The sequel was better",
       "The sequel was better"},
      {{row("sequel", "SQL", 1, "run the query on")},
       Passes::Either,
       "the sequel queryset",
       "the SQL queryset"},
      {{row("sequel", "SQL", 1, "run the query on")}, Passes::Either, "a sequel QUERY", "a SQL QUERY"},
      {{row("sequel", "SQL", 1, "(query),")}, Passes::Either, "a sequel query", "a SQL query"},
      // The phonetic pass keeps the separators around the word it replaces.
      {{row("cathy", "Kathy", 4)}, Passes::Both, "Cathie, hello.", "Kathy, hello."},
      {{row("cathy", "Kathy", 4)}, Passes::ExactOnly, "Cathie, hello.", "Cathie, hello."},
      // Equal counts: the later row wins.
      {{row("cathy", "Kathy", 2), row("kathie", "Cathy", 2)}, Passes::Both, "Kathi", "Cathy"},
      // The higher count wins wherever it stands.
      {{row("cathy", "Kathy", 2), row("kathie", "Cathy", 1)}, Passes::Both, "Kathi", "Kathy"},
      // A word that already is a row's right side is left to the other rows of its code.
      {{row("kathie", "Cathy", 3), row("kathy", "Kathie", 1)}, Passes::Both, "cathy", "Kathie"},
      {{row("kathie", "Cathy", 3)}, Passes::Both, "CATHY", "CATHY"},
      // Context gates the phonetic pass too, on the text as the exact pass left it.
      {{row("cathy", "Kathy", 1, "birthday party")}, Passes::Both, "Cathie called", "Cathie called"},
      {{row("cathy", "Kathy", 1, "birthday party")},
       Passes::Both,
       "Cathie at the birthday",
       "Kathy at the birthday"},
      // Trailing apostrophes belong to the word and go with it; inner ones stay in the key.
      {{row("cathy", "Kathy")}, Passes::Both, "cathie' x", "Kathy x"},
      {{row("cathy", "Kathy")}, Passes::Both, "cathie's", "cathie's"},
      // Keys of one letter and phrases never take part in the phonetic pass.
      {{row("bea", "Bea")}, Passes::Both, "b and bi", "b and Bea"},
      {{row("b", "Bee")}, Passes::Both, "be b", "be Bee"},
      {{row("cooper netties", "Kubernetes")}, Passes::Both, "cooper netty", "cooper netty"},
      {{row("cooper netties", "Kubernetes")}, Passes::Both, "use cooper netties", "use Kubernetes"},
      // Nothing to apply.
      {{}, Passes::Either, "Teh text", "Teh text"},
      {{row("teh", "the", 0)}, Passes::Either, "teh text", "teh text"},
      {{row("", "the")}, Passes::Either, "teh text", "teh text"},
      {{row("teh", "")}, Passes::Either, "teh text", "teh text"},
      {{row("teh", "the")}, Passes::Either, "", ""},
      // Matches at the very start and end; every occurrence, never the replacement.
      {{row("teh", "the")}, Passes::Either, "teh", "the"},
      {{row("teh", "teh teh")}, Passes::ExactOnly, "teh, TEH", "teh teh, teh teh"},
      // A wrong side that starts with a boundary character.
      {{row("'em", "them")}, Passes::ExactOnly, "get 'em, x'em", "get them, x'em"},
      // A letter outside ASCII is a boundary.
      {{row("caf", "X")}, Passes::Either, "café", "Xé"},
      // Phrases match exactly as stored, spaces included.
      {{row("new york", "New York")}, Passes::Either, "new  york", "new  york"},
      // Case-insensitive beyond ASCII, whole characters only.
      {{row("école", "school")}, Passes::Either, "ÉCOLE ici", "school ici"},
      {{row("İzmir", "Izmir")}, Passes::ExactOnly, "visit İZMIR now", "visit Izmir now"},
      {{row("i", "X")}, Passes::ExactOnly, "İ i", "İ X"},
      // Final sigma: the text is lower-cased as a whole.
      {{row("ΟΔΟΣ", "road")}, Passes::Either, "οδος ΟΔΟΣ. ΟΔΟΣΑ", "road road. ΟΔΟΣΑ"},
      // Rows chain in their order only.
      {{row("colour", "color"), row("color", "hue")}, Passes::Either, "colour", "hue"},
      {{row("color", "hue"), row("colour", "color")}, Passes::ExactOnly, "colour", "color"},
      // ... while the phonetic pass, run on what the exact pass left, still hears 'color'.
      {{row("color", "hue"), row("colour", "color")}, Passes::Both, "colour", "hue"},
      // A context of stopwords and short words applies nowhere; a blank one everywhere.
      {{row("teh", "the", 1, "these are not it")}, Passes::Either, "teh text", "teh text"},
      {{row("teh", "the", 1, " \t ")}, Passes::Either, "teh text", "the text"},
      // Text that is not valid UTF-8 is made valid, never cut.
      {{row("teh", "the")}, Passes::Either, "teh \xFF", "the \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    for (bool phonetic : {false, true}) {
      if ((c.passes == Passes::ExactOnly && phonetic) || (c.passes == Passes::Both && !phonetic)) continue;
      EXPECT_EQ(apply_corrections(c.text, c.rows, phonetic), c.out) << c.text << " phonetic=" << phonetic;
    }
  }
}

TEST(ContextMatches, Gate) {
  const struct {
    std::optional<std::string> context;
    std::string_view text;
    bool matches;
  } cases[] = {
      {std::nullopt, "anything", true},
      {"", "anything", true},
      {"  ", "anything", true},
      {"run the query on", "the queryset", true},
      {"run the query on", "run it on", false},
      {"SHOULD would", "should would", false},
      {"Deploy!", "we deploy today", true},
      {"ÉCOLE", "une école", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(context_matches(c.text, row("w", "r", 1, c.context)), c.matches) << c.text;
}

TEST(BestPhoneticCandidate, HighestCountThenLatest) {
  const CorrectionRow a = row("cathy", "Kathy", 2), b = row("kathie", "Cathy", 2),
                      c = row("kathi", "Kathi", 1);
  const CorrectionRow* rows[] = {&a, &b, &c};
  EXPECT_EQ(best_phonetic_candidate("Cathie", rows, "Cathie"), &b);
  EXPECT_EQ(best_phonetic_candidate("cathy", rows, "cathy"), &a);  // b's right is the word itself
  const CorrectionRow gated = row("cathy", "Kathy", 9, "birthday");
  const CorrectionRow* only_gated[] = {&gated};
  EXPECT_EQ(best_phonetic_candidate("Cathie", only_gated, "hello Cathie"), nullptr);
  EXPECT_EQ(best_phonetic_candidate("Cathie", only_gated, "Cathie's Birthday"), &gated);
  EXPECT_EQ(best_phonetic_candidate("Cathie", {}, "Cathie"), nullptr);
}

}  // namespace
}  // namespace velmora
