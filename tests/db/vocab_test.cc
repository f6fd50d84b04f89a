/*
 * Tests the vocabulary store against the DbTest fixture's database. It covers how a second upsert
 * of a term merges into the first, and how deleting a term leaves a tombstone that stops the same
 * spelling from coming back in any application. It also checks that a failed delete keeps its
 * tombstone and leaves no transaction open, how the listing queries filter and order rows, and the
 * compact JSON page form. Tables are reset with raw SQL between cases, and results are read back
 * through query_i64 counts.
 */
#include "db/vocab.h"

#include <gtest/gtest.h>

#include "db/page_json.h"
#include "db_fixture.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::query_i64;

// An empty optional, used in the cases as the application of a term that belongs to no app bundle.
const std::optional<std::string> kGlobal;

class VocabTest : public DbTest {
 protected:
  // Lists every row through top_vocabulary with limit -1 (ListsFilterAndOrder shows -1 returns all
  // rows) and expects exactly one. On an empty result it returns a default row, so the caller's
  // checks fail instead of reading past the end.
  VocabularyRow only_row() {
    auto rows = top_vocabulary(*db, -1);
    EXPECT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
    return rows->empty() ? VocabularyRow{} : rows->front();
  }
};

TEST_F(VocabTest, UpsertMergeRules) {
  // Each case upserts "Kubernetes" twice and gives the weight and app the single row must end
  // with. The higher weight wins. An app-specific row keeps its app, and a global row takes the
  // app of a later app-specific upsert: "global becomes B's" goes from no app to "b". The checks
  // after the loop show that source and created_at always stay those of the first upsert
  // ("correction", 10).
  const struct {
    std::string_view what;
    std::optional<std::string> first_app, second_app;
    double first_weight, second_weight;
    double weight;
    std::optional<std::string> app;
  } cases[] = {
      {"lower weight kept", "a", "a", 2.0, 1.0, 2.0, "a"},
      {"higher weight stored", "a", "a", 1.0, 2.5, 2.5, "a"},
      {"stays A's", "a", "b", 1.0, 1.0, 1.0, "a"},
      {"global becomes B's", kGlobal, "b", 1.0, 1.0, 1.0, "b"},
      {"A's stays A's without app", "a", kGlobal, 1.0, 1.0, 1.0, "a"},
      {"global stays global", kGlobal, kGlobal, 1.0, 1.0, 1.0, kGlobal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the table so each case starts from the first upsert alone.
    exec(*db, "DELETE FROM vocabulary");
    ASSERT_TRUE(upsert_vocabulary_term(*db, "Kubernetes", c.first_weight, "correction", c.first_app, 10));
    ASSERT_TRUE(upsert_vocabulary_term(*db, "Kubernetes", c.second_weight, "other", c.second_app, 20));
    const auto row = only_row();
    EXPECT_EQ(row.weight, c.weight);
    EXPECT_EQ(row.app_bundle_id, c.app);
    EXPECT_EQ(row.source, "correction");
    EXPECT_EQ(row.created_at, 10);
  }
}

// The deleted NASA row leaves a tombstone. Later upserts for app "a", app "b" and global are all
// dropped without error, so the table stays empty.
TEST_F(VocabTest, TombstonesBlockTheTermInEveryApplicationAndOnlyThatCase) {
  ASSERT_TRUE(upsert_vocabulary_term(*db, "NASA", 1.0, "correction", "a", 10));
  ASSERT_TRUE(delete_vocabulary_term(*db, only_row().id, 30));
  for (const auto& app : {std::optional<std::string>("a"), std::optional<std::string>("b"), kGlobal})
    ASSERT_TRUE(upsert_vocabulary_term(*db, "NASA", 5.0, "correction", app, 40));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary"), 0);

  // The tombstone matches the exact spelling only, so lowercase "nasa" is accepted even though
  // "NASA" is blocked.
  ASSERT_TRUE(upsert_vocabulary_term(*db, "nasa", 1.0, "correction", kGlobal, 40));
  EXPECT_EQ(only_row().term, "nasa");
}

// Deleting an unknown id succeeds and writes no tombstone.
TEST_F(VocabTest, ForgettingMissingIdsDoesNothingAndOldTombstonesStay) {
  EXPECT_TRUE(delete_vocabulary_term(*db, 999, 5));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary_tombstones"), 0);
  exec(*db,
       "INSERT INTO vocabulary_tombstones (term, created_at) VALUES ('Term', 1);"
       "INSERT INTO vocabulary (term, source, created_at) VALUES ('Term', 'correction', 1)");
  // A tombstone for 'Term' already exists with created_at 1. Deleting the row at time 50 must
  // remove it but leave the older tombstone's time unchanged.
  ASSERT_TRUE(delete_vocabulary_term(*db, query_i64(*db, "SELECT id FROM vocabulary"), 50));
  EXPECT_EQ(query_i64(*db, "SELECT created_at FROM vocabulary_tombstones"), 1);
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary"), 0);
}

TEST_F(VocabTest, FailingReadInAForgetIsAnError) {
  // x'41' stores the term as a blob. The delete must then fail while reading the term, and write
  // no tombstone.
  exec(*db, "INSERT INTO vocabulary (term, source, created_at) VALUES (x'41', 'correction', 1)");
  auto forgotten = delete_vocabulary_term(*db, query_i64(*db, "SELECT id FROM vocabulary"), 50);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "column `term` holds a blob, expected a text");
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary_tombstones"), 0);
}

TEST_F(VocabTest, TombstoneStaysWhenTheDeleteFails) {
  // A refused statement, and one after which SQLite rolls the whole
  // transaction back itself (as on a full disk or an I/O error).
  const struct {
    const char* raise;
    const char* error;
  } cases[] = {
      {"RAISE(ABORT, 'delete refused')", "delete refused"},
      {"RAISE(ROLLBACK, 'database or disk is full')", "database or disk is full"},
  };
  // Each case leaves a BEFORE DELETE trigger that raises on any delete from vocabulary. The
  // tombstone stamped 3 must survive the failed delete, even when the raise rolls back the whole
  // transaction, and the row must stay too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raise);
    // Drops the previous case's trigger first, so the upsert below is not blocked by it and both
    // tables start empty.
    exec(*db, "DROP TRIGGER IF EXISTS no_delete; DELETE FROM vocabulary_tombstones; DELETE FROM vocabulary");
    ASSERT_TRUE(upsert_vocabulary_term(*db, "Term", 1.0, "correction", kGlobal, 1));
    exec(*db,
         fmt::format("CREATE TRIGGER no_delete BEFORE DELETE ON vocabulary BEGIN SELECT {}; END", c.raise));
    auto forgotten = delete_vocabulary_term(*db, only_row().id, 3);
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error(), c.error);
    EXPECT_EQ(
        query_i64(*db, "SELECT COUNT(*) FROM vocabulary_tombstones WHERE term = 'Term' AND created_at = 3"),
        1);
    EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary"), 1);
    // After either failure the connection must not be left inside a transaction.
    db->with_connection([](sql::Connection& connection) { EXPECT_FALSE(connection.in_transaction()); });
  }
}

TEST_F(VocabTest, ListsFilterAndOrder) {
  // The rows mix app "app", global rows (NULL) and an empty-string app, with ties at weight 1.0.
  exec(*db,
       "INSERT INTO vocabulary (term, weight, source, app_bundle_id, created_at) VALUES "
       "('beta', 1.0, 's', 'app', 1), ('Beta', 1.0, 's', 'app', 1), ('alpha', 2.0, 's', 'app', 1), "
       "('gamma', 3.0, 's', NULL, 1), ('delta', 1.0, 's', NULL, 1), ('empty', 9.0, 's', '', 1)");
  // Turns a listing into its terms in order. An error result is reported as a failure and yields
  // an empty list.
  auto terms = [](const Result<std::vector<VocabularyRow>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (const auto& row : *rows) out.push_back(row.term);
    return out;
  };
  using V = std::vector<std::string>;
  // Only "app" rows come back, by weight descending and then by term. "Beta" sorts before "beta"
  // because uppercase bytes sort first.
  EXPECT_EQ(terms(vocabulary_for_app(*db, "app", 20)), (V{"alpha", "Beta", "beta"}));
  EXPECT_EQ(terms(vocabulary_for_app(*db, "app", 0)), V{});
  // An empty app id matches the '' row only, not the global NULL rows.
  EXPECT_EQ(terms(vocabulary_for_app(*db, "", -1)), V{"empty"});
  EXPECT_EQ(terms(global_vocabulary(*db, 10)), (V{"gamma", "delta"}));
  EXPECT_EQ(terms(global_vocabulary(*db, 1)), (V{"gamma"}));
  // Limit -1 returns every row, ordered by weight descending and then term: 9, 3, 2, then the
  // three 1.0 rows as "Beta", "beta", "delta".
  EXPECT_EQ(terms(top_vocabulary(*db, -1)), (V{"empty", "gamma", "alpha", "Beta", "beta", "delta"}));
}

// Fields appear in struct order with no spaces. The weight keeps full precision, 1.0 keeps its
// decimal point, and a missing app becomes null.
TEST(VocabularyJson, PageFormIsCompactInFieldOrder) {
  const std::vector<VocabularyRow> rows = {{1, "John", 0.6931471805599453, "correction", "mail", 5},
                                           {2, "NASA", 1.0, "correction", std::nullopt, 6}};
  EXPECT_EQ(
      json_dump(page_json_list(rows)),
      R"([{"id":1,"term":"John","weight":0.6931471805599453,"source":"correction","app_bundle_id":"mail",)"
      R"("created_at":5},{"id":2,"term":"NASA","weight":1.0,"source":"correction","app_bundle_id":null,)"
      R"("created_at":6}])");
}

}  // namespace
}  // namespace velmora
