/*
 * Tests database health reporting and the wipe of learned data. table_counts returns row counts
 * for transcriptions, corrections, vocabulary, app_profiles and snippets. count_rows accepts only
 * those five table names. wipe_learning_tables empties the five tables as one unit and leaves
 * tombstones, settings, the schema version and id counters alone. fill() puts a row in every table
 * and a tombstone of each kind, so a test can see what the wipe removes and what it keeps. The
 * last test checks the JSON reply built from a count or an error.
 */
#include "db/health.h"

#include <gtest/gtest.h>

#include "db/corrections.h"
#include "db/profiles.h"
#include "db/transcriptions.h"
#include "db/vocab.h"
#include "db_fixture.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::query_i64;

class HealthTest : public DbTest {
 protected:
  // One row in each learning table and one tombstone of each kind.
  void fill() {
    const auto tid = add_transcription("t", 1, "app", nullptr);
    ASSERT_TRUE(record_correction(*db, tid, "a", "b", std::nullopt, "app", 1, "manual"));
    ASSERT_TRUE(record_correction(*db, tid, "gone", "x", std::nullopt, "app", 1, "manual"));
    // Forgetting "gone" leaves a correction tombstone, and deleting the term "Gone" leaves a
    // vocabulary tombstone. "a" and "Kept" stay as live rows.
    ASSERT_TRUE(delete_correction(*db, query_i64(*db, "SELECT id FROM corrections WHERE wrong = 'gone'"), 2));
    ASSERT_TRUE(upsert_vocabulary_term(*db, "Gone", 1, "correction", std::nullopt, 1));
    ASSERT_TRUE(delete_vocabulary_term(*db, query_i64(*db, "SELECT id FROM vocabulary"), 2));
    ASSERT_TRUE(upsert_vocabulary_term(*db, "Kept", 1, "correction", std::nullopt, 1));
    AppProfileRow profile;
    profile.bundle_id = "app";
    ASSERT_TRUE(upsert_app_profile(*db, profile));
    // A settings row, so the wipe can be shown to spare that table.
    exec(*db, "INSERT INTO settings (key, value) VALUES ('k', 'v')");
  }
};

TEST_F(HealthTest, NewDatabaseCountsOnlyTheSeeds) {
  auto counts = table_counts(*db);
  ASSERT_TRUE(counts) << counts.error();
  // A new database holds only the four seeded snippets, the last field.
  EXPECT_EQ(*counts, (DbHealth{0, 0, 0, 0, 4}));
}

TEST_F(HealthTest, CountRowsAcceptsOnlyTheFiveNames) {
  db->with_connection([](sql::Connection& connection) {
    // Names must match one of the five tables exactly. Letter case, a trailing space, other
    // tables, extra SQL and the empty name are all refused with the name quoted in the error.
    for (std::string_view name : {"Snippets", "snippets ", "settings", "correction_tombstones",
                                  "snippets; DROP TABLE snippets", ""}) {
      auto count = count_rows(connection, name);
      ASSERT_FALSE(count) << name;
      EXPECT_EQ(count.error(), fmt::format("unknown table: {}", name));
    }
    EXPECT_EQ(*count_rows(connection, "snippets"), 4);
  });
}

TEST_F(HealthTest, WipeEmptiesTheFiveTablesAndKeepsTombstonesSettingsAndCounters) {
  fill();
  // The largest transcription id before the wipe. The test uses it below to show that ids keep
  // rising.
  const auto last_id = query_i64(*db, "SELECT MAX(id) FROM transcriptions");
  ASSERT_TRUE(wipe_learning_tables(*db));
  EXPECT_EQ(*table_counts(*db), (DbHealth{0, 0, 0, 0, 0}));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM correction_tombstones"), 1);
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary_tombstones"), 1);
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM settings"), 1);
  // The schema version is untouched by the wipe.
  EXPECT_EQ(query_i64(*db, "PRAGMA user_version"), 6);
  // A forgotten term stays blocked after the wipe.
  ASSERT_TRUE(upsert_vocabulary_term(*db, "Gone", 1, "correction", std::nullopt, 3));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary"), 0);
  NewTranscription next{"r", "c", "m", "local", 9, std::nullopt, std::nullopt, std::nullopt, 0, 0};
  auto id = insert_transcription(*db, next);
  ASSERT_TRUE(id);
  // The wipe deletes rows without resetting the id counter, so the next id is greater than any id
  // used before it.
  EXPECT_GT(*id, last_id);
}

TEST_F(HealthTest, FailingWipeLeavesEveryTableIntactAndTheConnectionUsable) {
  fill();
  const auto before = *table_counts(*db);
  // The trigger makes the delete on app_profiles fail partway through the wipe. Every count still
  // equals its earlier value, so deletes done before the failure were undone too.
  exec(*db,
       "CREATE TRIGGER keep_profiles BEFORE DELETE ON app_profiles BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto wiped = wipe_learning_tables(*db);
  ASSERT_FALSE(wiped);
  EXPECT_EQ(wiped.error(), "kept");
  EXPECT_EQ(*table_counts(*db), before);
  db->with_connection([](sql::Connection& connection) { EXPECT_FALSE(connection.in_transaction()); });
  // The connection still accepts writes after the failed wipe.
  NewTranscription next{"r", "c", "m", "local", 9, std::nullopt, std::nullopt, std::nullopt, 0, 0};
  ASSERT_TRUE(insert_transcription(*db, next));
  EXPECT_EQ(table_counts(*db)->transcriptions, before.transcriptions + 1);
}

TEST(DbHealthJson, ReplyIsTheCompactObjectOrTheError) {
  // The reply is compact JSON in DbHealth field order. An error result passes its message through
  // unchanged.
  EXPECT_EQ(*write_db_health_reply(DbHealth{1, 2, 3, 4, 5}),
            R"({"transcriptions":1,"corrections":2,"vocabulary":3,"app_profiles":4,"snippets":5})");
  auto failed = write_db_health_reply(Result<DbHealth>(Error{"database is locked"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "database is locked");
}

}  // namespace
}  // namespace velmora
