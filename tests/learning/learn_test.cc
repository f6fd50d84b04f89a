/*
 * Exercises learn_from_edit against a test database. Each case adds a transcription row, learns
 * one pasted-to-edited pair, and reads back the stored final text, the corrections for the
 * "editor" app and the vocabulary through the fixture's helpers. The tests show four things. A
 * learned edit stores the edited text even when nothing is learned. Repeated pairs are counted on
 * the existing row. Tombstoned pairs and pure insertions are skipped. A term's weight grows from
 * ln 2 to ln 3 with a second sighting. A missing transcription surfaces the database's foreign key
 * error.
 */
#include "learning/learn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "db/corrections.h"
#include "db/db_fixture.h"
#include "db/vocab.h"

namespace velmora {
namespace {

// The tests use DbTest's db and add_transcription. The helpers below report a failing query
// through EXPECT and return an empty or absent value, so a test keeps running after a read error.
class LearnFromEdit : public testing::DbTest {
 protected:
  // Returns nullopt both when the row query fails and when final_text is NULL; only the EXPECT
  // failure tells the two apart.
  std::optional<std::string> final_text(std::int64_t id) {
    return db->with_connection([&](sql::Connection& connection) -> std::optional<std::string> {
      auto row = connection.query_row("SELECT final_text FROM transcriptions WHERE id = ?1", id);
      EXPECT_TRUE(row) << row.error();
      if (!row) return std::nullopt;
      auto text = row->column_optional_text(0);
      EXPECT_TRUE(text) << text.error();
      return text ? *text : std::nullopt;
    });
  }
  // Corrections stored for the "editor" app, the same app every learn_from_edit call in these
  // tests passes.
  std::vector<CorrectionRow> corrections() {
    auto rows = corrections_for_app(*db, "editor", -1);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<CorrectionRow>{};
  }
  std::vector<VocabularyRow> vocabulary() {
    auto rows = top_vocabulary(*db, -1);
    EXPECT_TRUE(rows) << rows.error();
    return rows ? *rows : std::vector<VocabularyRow>{};
  }

  // Two word replacements, jon to John and cafe to café, plus a trailing full stop the diff
  // ignores. Only John passes the vocabulary check, since café is no candidate.
  static constexpr std::string_view kPasted = "I met jon at the cafe yesterday to discuss the plan";
  static constexpr std::string_view kEdited = "I met John at the café yesterday to discuss the plan.";
  const std::optional<std::string> app = "editor";
};

TEST_F(LearnFromEdit, RecordsPairsAndVocabulary) {
  const auto id = add_transcription(std::string(kPasted));
  // 500 becomes last_seen_at and "manual" the source of each stored pair. The result is the number
  // of pairs learned.
  auto learned = learn_from_edit(*db, id, kPasted, kEdited, app, 500, "manual");
  ASSERT_TRUE(learned) << learned.error();
  EXPECT_EQ(*learned, 2u);
  EXPECT_EQ(final_text(id), std::string(kEdited));

  const auto rows = corrections();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, CorrectionRow> by_wrong;
  for (const auto& r : rows) by_wrong[r.wrong] = r;
  EXPECT_EQ(by_wrong["jon"].right, "John");
  EXPECT_EQ(by_wrong["jon"].context, "I met John at the café yesterday");
  EXPECT_EQ(by_wrong["jon"].count, 1);
  EXPECT_EQ(by_wrong["jon"].source, "manual");
  EXPECT_EQ(by_wrong["jon"].last_seen_at, 500);
  EXPECT_EQ(by_wrong["cafe"].right, "café");

  auto terms = vocabulary();
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].term, "John");
  EXPECT_EQ(terms[0].weight, std::log(2.0));
  // The term's source is "correction", not the edit's "manual", and it carries the app passed in.
  EXPECT_EQ(terms[0].source, "correction");
  EXPECT_EQ(terms[0].app_bundle_id, app);

  // Learning the same edit again counts both pairs again and weighs the term ln 3.
  const auto again = add_transcription(std::string(kPasted));
  learned = learn_from_edit(*db, again, kPasted, kEdited, app, 600, "auto");
  ASSERT_TRUE(learned) << learned.error();
  EXPECT_EQ(*learned, 2u);
  for (const auto& r : corrections()) EXPECT_EQ(r.count, 2) << r.wrong;
  terms = vocabulary();
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].weight, std::log(3.0));
  EXPECT_EQ(terms[0].weight, 1.0986122886681098);
}

// Deleting a correction leaves a tombstone. Relearning the same edit then skips jon: it is not
// returned, not listed and feeds no vocabulary, while cafe counts a second time.
TEST_F(LearnFromEdit, TombstonedPairIsNotCounted) {
  const auto id = add_transcription(std::string(kPasted));
  ASSERT_TRUE(learn_from_edit(*db, id, kPasted, kEdited, app, 500, "manual"));
  for (const auto& r : corrections()) {
    if (r.wrong == "jon") {
      // 550 lies between the two learning times, 500 and 600.
      ASSERT_TRUE(delete_correction(*db, r.id, 550));
    }
  }
  auto terms = vocabulary();
  ASSERT_EQ(terms.size(), 1u);
  const double weight_before = terms[0].weight;

  auto learned = learn_from_edit(*db, id, kPasted, kEdited, app, 600, "manual");
  ASSERT_TRUE(learned) << learned.error();
  EXPECT_EQ(*learned, 1u);
  const auto rows = corrections();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].wrong, "cafe");
  EXPECT_EQ(rows[0].count, 2);
  // The blocked pair feeds no vocabulary either.
  terms = vocabulary();
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].weight, weight_before);
}

// Each edit differs only in punctuation, spacing or letter case, so the diff yields no pair, yet
// final_text is still written.
TEST_F(LearnFromEdit, NothingToLearnStillStoresTheFinalText) {
  const struct {
    std::string_view pasted, edited;
  } cases[] = {
      {"Hello, world.", "Hello   world!"},
      {"we met in paris", "we met in Paris"},
  };
  for (const auto& c : cases) {
    const auto id = add_transcription(std::string(c.pasted));
    auto learned = learn_from_edit(*db, id, c.pasted, c.edited, app, 500, "manual");
    ASSERT_TRUE(learned) << learned.error();
    EXPECT_EQ(*learned, 0u) << c.edited;
    EXPECT_EQ(final_text(id), std::string(c.edited));
  }
  EXPECT_TRUE(corrections().empty());
  EXPECT_TRUE(vocabulary().empty());
}

TEST_F(LearnFromEdit, StopwordsPhrasesAndCaselessWordsAreNoVocabulary) {
  const auto id = add_transcription("x");
  auto learned = learn_from_edit(*db, id, "send report to jon via cooper netties with ok",
                                 "send the report to New York via "
                                 "Kubernetes with Ok",
                                 app, 500, "manual");
  ASSERT_TRUE(learned) << learned.error();
  EXPECT_EQ(*learned,
            2u);  // jon -> New York, cooper netties -> Kubernetes; "the" is only inserted, ok -> Ok case only
  const auto terms = vocabulary();
  // New York holds a space and so is no candidate. Kubernetes is the only term stored.
  ASSERT_EQ(terms.size(), 1u);
  EXPECT_EQ(terms[0].term, "Kubernetes");
}

// A word only inserted (a name pasted with the middle button, one the user
// typed in) has nothing a later dictation could get wrong: no correction, no
// vocabulary. A deleted word is a correction still.
TEST_F(LearnFromEdit, WordsOnlyInsertedAreNoCorrection) {
  const struct {
    std::string_view name, pasted, edited;
    // The expected return value. stored lists the expected (wrong, right) rows in the order
    // corrections() returns them.
    std::uint32_t learned;
    std::vector<std::pair<std::string, std::string>> stored;
  } cases[] = {
      {"a name inserted", "please call me back", "please call markus me back", 0, {}},
      {"a capitalised name inserted", "please call me back", "please call Markus me back", 0, {}},
      {"a phrase inserted at the end", "please call me", "please call me at the office", 0, {}},
      {"beside a replaced word",
       "please call jon back",
       "please call John Markus back",
       1,
       {{"jon", "John Markus"}}},
      {"an insertion and a change apart",
       "send it to jon now",
       "please send it to John now",
       1,
       {{"jon", "John"}}},
      {"a deleted word", "please please call me", "please call me", 1, {{"please", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears both tables, so stored compares only that case's rows. Transcriptions are
    // kept, and each case adds its own.
    testing::exec(*db, "DELETE FROM corrections; DELETE FROM vocabulary;");
    const auto id = add_transcription(std::string(c.pasted));
    auto learned = learn_from_edit(*db, id, c.pasted, c.edited, app, 500, "auto");
    ASSERT_TRUE(learned) << learned.error();
    EXPECT_EQ(*learned, c.learned);
    EXPECT_EQ(final_text(id), std::string(c.edited));
    std::vector<std::pair<std::string, std::string>> stored;
    for (const auto& r : corrections()) stored.emplace_back(r.wrong, r.right);
    EXPECT_EQ(stored, c.stored);
    // No case may put Markus in the vocabulary, whether it was inserted alone or joined to John in
    // a replacement phrase.
    for (const auto& term : vocabulary()) EXPECT_NE(term.term, "Markus");
  }
}

TEST_F(LearnFromEdit, MissingTranscriptionFailsWithTheDatabaseError) {
  // 4242 names no transcription row. The error is the database's own text, and no correction from
  // the attempt is kept.
  auto learned = learn_from_edit(*db, 4242, kPasted, kEdited, app, 500, "auto");
  ASSERT_FALSE(learned);
  EXPECT_EQ(learned.error(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(corrections().empty());
}

}  // namespace
}  // namespace velmora
