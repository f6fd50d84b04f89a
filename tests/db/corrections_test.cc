/*
 * Tests how learned corrections are recorded, forgotten and listed. record_correction keeps one
 * row per (wrong, right, app) key and returns its count. delete_correction removes a row and
 * leaves a tombstone that stops the same key from being learned again. The list queries rank rows
 * by count, time and id. Each test gets a freshly migrated database from DbTest plus one
 * transcription to attach corrections to. Several tests damage rows or add triggers through raw
 * SQL, then check that the failure comes back as an error, changes nothing and leaves no
 * transaction open.
 */
#include "db/corrections.h"

#include <gtest/gtest.h>

#include "db/page_json.h"
#include "db_fixture.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::query_i64;

// An absent application. The tests show it shares a key with the empty application text.
const std::optional<std::string> kNoApp;

class CorrectionsTest : public DbTest {
 protected:
  // The base SetUp must run first, because add_transcription needs the database it opens.
  void SetUp() override {
    DbTest::SetUp();
    tid = add_transcription();
  }
  // Wraps record_correction with the fixture's transcription and default values, so each test
  // gives only the fields it varies. The result is the key's count after recording.
  Result<std::int64_t> record(const std::string& wrong, const std::string& right,
                              std::optional<std::string> app, std::int64_t now = 10,
                              std::optional<std::string> context = std::nullopt,
                              const std::string& source = "manual") {
    return record_correction(*db, tid, wrong, right, context, app, now, source);
  }
  std::int64_t tombstones() { return query_i64(*db, "SELECT COUNT(*) FROM correction_tombstones"); }
  std::int64_t tid = 0;
};

TEST_F(CorrectionsTest, RecordingCountsOneRowPerKey) {
  // A NULL application and the empty text are one key.
  const struct {
    std::string wrong, right;
    std::optional<std::string> app;
    std::int64_t count;
  } steps[] = {
      {"jon", "John", kNoApp, 1}, {"jon", "John", "", 2},     {"jon", "John", kNoApp, 3},
      {"jon", "John", "mail", 1}, {"Jon", "John", kNoApp, 1}, {"jon", "john", kNoApp, 1},
      {"", "the", kNoApp, 1},     {"", "the", kNoApp, 2},     {"extra", "", "mail", 1},
  };
  for (const auto& step : steps) {
    auto count = record(step.wrong, step.right, step.app, 10 + step.count);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, step.count) << step.wrong << "->" << step.right;
  }
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 6);
}

TEST_F(CorrectionsTest, RepeatLearningChangesOnlyCountAndTime) {
  const auto other = add_transcription();
  ASSERT_TRUE(record("a", "b", "app", 10, "first context", "manual"));
  ASSERT_TRUE(record_correction(*db, other, "a", "b", "later", "app", 20, "auto"));
  auto rows = top_corrections(*db, -1);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The row keeps its first context, source and transcription. Only the count rises to 2, and
  // last_seen_at takes the later time, 20.
  EXPECT_EQ((*rows)[0], (CorrectionRow{(*rows)[0].id, "a", "b", "first context", "app", 2, 20, "manual"}));
  EXPECT_EQ(query_i64(*db, "SELECT transcription_id FROM corrections"), tid);
}

TEST_F(CorrectionsTest, EmptyApplicationIsStoredAsEmptyNotNull) {
  ASSERT_TRUE(record("a", "b", ""));
  // The query is a comparison: it yields 1 only for the empty text, which a stored NULL would not
  // equal.
  EXPECT_EQ(query_i64(*db, "SELECT app_bundle_id = '' FROM corrections"), 1);
}

TEST_F(CorrectionsTest, TombstonesBlockExactlyTheirKey) {
  ASSERT_TRUE(record("teh", "the", kNoApp));
  ASSERT_TRUE(record("colour", "color", "mail"));
  auto rows = top_corrections(*db, -1);
  ASSERT_TRUE(rows);
  // Forgetting each row at time 77 writes one tombstone per key. The count query shows that teh's
  // NULL app was stored as the empty text in its tombstone.
  for (const auto& row : *rows) ASSERT_TRUE(delete_correction(*db, row.id, 77));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 0);
  EXPECT_EQ(
      query_i64(*db,
                "SELECT COUNT(*) FROM correction_tombstones WHERE app_bundle_id = '' AND created_at = 77"),
      1);

  const struct {
    // A count of 0 means the tombstone refused the record and no row was made. Any change in the
    // case of wrong, right or app, or a different app, makes a new key that counts 1, so the five
    // such cases leave five rows.
    std::string wrong, right;
    std::optional<std::string> app;
    std::int64_t count;
  } cases[] = {
      {"teh", "the", kNoApp, 0},      {"teh", "the", "", 0},          {"colour", "color", "mail", 0},
      {"Teh", "the", kNoApp, 1},      {"teh", "The", kNoApp, 1},      {"teh", "the", "mail", 1},
      {"colour", "color", kNoApp, 1}, {"colour", "color", "Mail", 1},
  };
  for (const auto& c : cases) {
    // Context, source and transcription do not matter to the tombstone.
    auto count = record(c.wrong, c.right, c.app, 90, "any context", "auto");
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.count) << c.wrong << "->" << c.right << " in " << c.app.value_or("(none)");
  }
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 5);
}

TEST_F(CorrectionsTest, ForgettingTwiceKeepsTheFirstTombstoneAndMissingIdsAreNoOps) {
  ASSERT_TRUE(record("a", "b", "app"));
  const auto first = query_i64(*db, "SELECT id FROM corrections");
  ASSERT_TRUE(delete_correction(*db, first, 5));
  // The row is already gone, and forgetting an id that never existed also succeeds. Neither call
  // adds a second tombstone.
  ASSERT_TRUE(delete_correction(*db, first, 6));  // gone: nothing happens
  EXPECT_TRUE(delete_correction(*db, 12345, 6));
  EXPECT_EQ(tombstones(), 1);
  // The same key learned again through a raw insert and forgotten again.
  exec(*db,
       fmt::format("INSERT INTO corrections (transcription_id, wrong, right, app_bundle_id, last_seen_at) "
                   "VALUES ({}, 'a', 'b', 'app', 1)",
                   tid));
  // The raw insert bypasses the tombstone check. Forgetting the row again keeps the existing
  // tombstone's time of 5 instead of writing 9.
  ASSERT_TRUE(delete_correction(*db, query_i64(*db, "SELECT id FROM corrections"), 9));
  EXPECT_EQ(query_i64(*db, "SELECT created_at FROM correction_tombstones"), 5);
}

TEST_F(CorrectionsTest, ForgettingDeletesOnlyThatRow) {
  // Two rows of one key can exist in files written elsewhere.
  exec(*db, fmt::format("INSERT INTO corrections (transcription_id, wrong, right, last_seen_at) VALUES "
                        "({0}, 'a', 'b', 1), ({0}, 'a', 'b', 2)",
                        tid));
  // Forgetting removes the row with that id only, never every row sharing its key.
  ASSERT_TRUE(delete_correction(*db, query_i64(*db, "SELECT MIN(id) FROM corrections"), 3));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 1);
}

TEST_F(CorrectionsTest, FailingReadInAForgetIsAnErrorNotASilentSuccess) {
  ASSERT_TRUE(record("a", "b", kNoApp));
  // The forget reads the row's key to write the tombstone. A blob in wrong makes that read fail,
  // and the checks below require that nothing was written or deleted.
  exec(*db, "UPDATE corrections SET wrong = x'61'");  // a blob where text belongs
  auto forgotten = delete_correction(*db, query_i64(*db, "SELECT id FROM corrections"), 3);
  ASSERT_FALSE(forgotten);
  EXPECT_EQ(forgotten.error(), "column `wrong` holds a blob, expected a text");
  EXPECT_EQ(tombstones(), 0);
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 1);
}

// How a DELETE can fail inside the forget's transaction: a refused statement,
// and one after which SQLite rolls the whole transaction back itself (as on a
// full disk or an I/O error).
const struct {
  // The RAISE expression placed in the trigger body, and the message delete_correction must then
  // return.
  const char* raise;
  const char* error;
} kFailingDeletes[] = {
    {"RAISE(ABORT, 'delete refused')", "delete refused"},
    {"RAISE(ROLLBACK, 'database or disk is full')", "database or disk is full"},
};

TEST_F(CorrectionsTest, TombstoneStaysWhenTheDeleteFails) {
  for (const auto& c : kFailingDeletes) {
    SCOPED_TRACE(c.raise);
    // Removes the previous iteration's trigger and rows, so each case starts from one freshly
    // recorded row.
    exec(*db, "DROP TRIGGER IF EXISTS no_delete; DELETE FROM correction_tombstones; DELETE FROM corrections");
    ASSERT_TRUE(record("a", "b", "app"));
    // The trigger makes every DELETE on corrections fail in the chosen way.
    exec(*db,
         fmt::format("CREATE TRIGGER no_delete BEFORE DELETE ON corrections BEGIN SELECT {}; END", c.raise));
    auto forgotten = delete_correction(*db, query_i64(*db, "SELECT id FROM corrections"), 3);
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error(), c.error);
    // In both cases the tombstone for the key, with time 3, is still there and the row stays. A
    // later record of a->b in app is therefore blocked even though the forget reported failure.
    EXPECT_EQ(query_i64(*db,
                        "SELECT COUNT(*) FROM correction_tombstones "
                        "WHERE wrong = 'a' AND right = 'b' AND app_bundle_id = 'app' AND created_at = 3"),
              1);
    EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 1);
    // No transaction may be left open on the shared connection, whether the code rolled it back or
    // SQLite did.
    db->with_connection([](sql::Connection& connection) { EXPECT_FALSE(connection.in_transaction()); });
  }
}

TEST_F(CorrectionsTest, FailingLookupIsReportedAndInsertsNothing) {
  ASSERT_TRUE(record("a", "b", kNoApp));
  // A count that cannot be read: the look-up fails instead of falling
  // through to a second row for the key.
  exec(*db, "UPDATE corrections SET count = 'x'");
  auto again = record("a", "b", kNoApp);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "column `count` holds a text, expected an integer");
  // Still one row: the error stops the record before any insert.
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 1);
  db->with_connection([](sql::Connection& connection) { EXPECT_FALSE(connection.in_transaction()); });
}

TEST_F(CorrectionsTest, ListsOrderByCountThenTimeThenNewestId) {
  // Rows: (wrong, app, count, last_seen_at)
  exec(*db,
       fmt::format(
           "INSERT INTO corrections (transcription_id, wrong, right, app_bundle_id, count, last_seen_at) "
           "VALUES ({0}, 'w1', 'r', 'app', 1, 50), ({0}, 'w2', 'r', 'app', 3, 10), "
           "({0}, 'w3', 'r', 'app', 3, 20), ({0}, 'w4', 'r', 'app', 1, 50), "
           "({0}, 'w5', 'r', NULL, 9, 1), ({0}, 'w6', 'r', '', 2, 1), ({0}, 'w7', 'r', 'other', 5, 1)",
           tid));
  // Reduces a list to its wrong texts so the order is easy to compare. A failed list fails the
  // test and yields an empty vector.
  auto wrongs = [](const Result<std::vector<CorrectionRow>>& rows) {
    std::vector<std::string> out;
    EXPECT_TRUE(rows) << rows.error();
    if (rows)
      for (const auto& row : *rows) out.push_back(row.wrong);
    return out;
  };
  using V = std::vector<std::string>;
  // Order for "app": count descending (w3 and w2 at 3 before w4 and w1 at 1), then last_seen_at
  // descending (w3 at 20 before w2 at 10), then the newer id first (w4 before w1, both at 1 and
  // 50). A limit of 2 keeps the top two, 0 returns none and -1 returns all. The empty app matches
  // only the '' row w6, not the NULL row w5.
  EXPECT_EQ(wrongs(corrections_for_app(*db, "app", 200)), (V{"w3", "w2", "w4", "w1"}));
  EXPECT_EQ(wrongs(corrections_for_app(*db, "app", 2)), (V{"w3", "w2"}));
  EXPECT_EQ(wrongs(corrections_for_app(*db, "app", 0)), V{});
  EXPECT_EQ(wrongs(corrections_for_app(*db, "", -1)), (V{"w6"}));
  EXPECT_EQ(wrongs(corrections_for_app(*db, "missing", -1)), V{});
  // top_corrections ignores the app and ranks all seven rows, so w5 with count 9 leads, then w7
  // with 5.
  EXPECT_EQ(wrongs(top_corrections(*db, -1)), (V{"w5", "w7", "w3", "w2", "w6", "w4", "w1"}));
  EXPECT_EQ(wrongs(top_corrections(*db, 1)), (V{"w5"}));
}

// The JSON has no spaces, keeps the struct's field order, and writes an absent context or app as
// null rather than leaving the key out.
TEST(CorrectionJson, PageFormIsCompactInFieldOrderWithNulls) {
  const std::vector<CorrectionRow> rows = {
      {1, "jon", "John", "I met John", "mail", 2, 100, "auto"},
      {2, "", "the", std::nullopt, std::nullopt, 1, 5, "manual"},
  };
  EXPECT_EQ(
      json_dump(page_json_list(rows)),
      R"([{"id":1,"wrong":"jon","right":"John","context":"I met John","app_bundle_id":"mail","count":2,)"
      R"("last_seen_at":100,"source":"auto"},{"id":2,"wrong":"","right":"the","context":null,)"
      R"("app_bundle_id":null,"count":1,"last_seen_at":5,"source":"manual"}])");
}

}  // namespace
}  // namespace velmora
