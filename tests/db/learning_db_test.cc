/*
 * Tests opening the learning database. open_db opens or creates a SQLite file, turns on WAL and
 * foreign keys, applies each migration above the file's user_version up to 6, and seeds four
 * snippets. It records a write problem instead of failing when the file is read-only or comes from
 * a newer schema. open_learning_db also creates the data folder, keeping folder and files private.
 * Helpers build files at older versions straight from learning_db_migrations() and capture the
 * log, whose lines name each migration run. Later tests cover foreign keys, ids that are never
 * reused, type checks on stored values, use from another thread, and values bound as parameters.
 */
#include "db/learning_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/time.h"
#include "db/corrections.h"
#include "db/snippets.h"
#include "db/vocab.h"
#include "db_fixture.h"
#include "support/result_matchers.h"

namespace velmora {
namespace {

using testing::DbTest;
using testing::exec;
using testing::LogLines;
using testing::query_i64;
using testing::TempDir;

// One expected log line per version from `from` to `to`, inclusive; for example (4, 6) gives the
// v4, v5 and v6 lines.
std::vector<std::string> migration_lines(int from, int to) {
  std::vector<std::string> lines;
  for (int v = from; v <= to; ++v) lines.push_back(fmt::format("[velmora] DB migrated to v{}", v));
  return lines;
}

// A file brought to `version` the way an older velmora left it, without the
// code under test; `extra_sql` runs afterwards.
void build_file_at_version(const std::filesystem::path& file, int version,
                           const std::string& extra_sql = "") {
  auto connection = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(connection) << connection.error();
  // Applies migrations in list order and stops at the first one above `version`, which relies on
  // the list being sorted by version.
  for (const auto& migration : learning_db_migrations()) {
    if (migration.version > version) break;
    ASSERT_TRUE(connection->execute_batch(migration.sql));
  }
  // user_version is set explicitly because running the migration SQL alone is not shown to record
  // the version.
  ASSERT_TRUE(connection->execute(fmt::format("PRAGMA user_version={}", version)));
  if (!extra_sql.empty()) {
    auto done = connection->execute_batch(extra_sql);
    ASSERT_TRUE(done) << done.error();
  }
}

struct Opened {
  std::shared_ptr<LearningDb> db;
  std::vector<std::string> lines;
};

// Opens with the log captured, expecting no error lines. Returns the handle, or null on failure,
// together with the info lines.
Opened open_logged(const std::filesystem::path& file) {
  LogLines log;
  auto db = open_db(file.string());
  EXPECT_TRUE(db) << db.error();
  EXPECT_TRUE(log.err.empty());
  return {db ? *db : nullptr, log.out};
}

TEST(OpenDb, NewFileRunsSixMigrationsAndHoldsTheSeedsByteForByte) {
  TempDir dir;
  // The clock readings taken before and after the open bound the created_at of each seed written
  // during it.
  const auto before = unix_now_seconds();
  auto [db, lines] = open_logged(dir.path() / "velmora.sqlite");
  const auto after = unix_now_seconds();
  ASSERT_TRUE(db);
  EXPECT_EQ(lines, migration_lines(1, 6));
  EXPECT_EQ(query_i64(*db, "PRAGMA user_version"), 6);

  auto snippets = db->with_connection([](sql::Connection& connection) {
    auto statement =
        connection.prepare("SELECT trigger, expansion, is_dynamic, created_at FROM snippets ORDER BY id");
    return statement->collect(
        [](const sql::Statement& row)
            -> Result<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> {
          return std::tuple{*row.column_text(0), *row.column_text(1), *row.column_i64(2), *row.column_i64(3)};
        });
  });
  ASSERT_TRUE(snippets) << snippets.error();
  // Expected trigger, expansion and dynamic flag of each seed, in id order.
  const std::tuple<std::string, std::string, std::int64_t> seeds[] = {
      {"insert date", "{{date}}", 1},
      {"insert time", "{{time}}", 1},
      {"insert email signature", "Best,\n[your name]", 0},
      {"insert standup template", "Yesterday: \nToday: \nBlockers: ", 0},
  };
  ASSERT_EQ(snippets->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& [trigger, expansion, is_dynamic, created_at] = (*snippets)[i];
    EXPECT_EQ(trigger, std::get<0>(seeds[i]));
    EXPECT_EQ(expansion, std::get<1>(seeds[i]));
    EXPECT_EQ(is_dynamic, std::get<2>(seeds[i]));
    EXPECT_GE(created_at, before);
    EXPECT_LE(created_at, after);
  }
}

// Both settings are read back from the connection instead of being taken on trust from the open.
TEST(OpenDb, FileDatabaseUsesWalAndForeignKeys) {
  TempDir dir;
  auto [db, lines] = open_logged(dir.path() / "velmora.sqlite");
  ASSERT_TRUE(db);
  db->with_connection([](sql::Connection& connection) {
    auto mode = connection.query_row("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(*mode->column_text(0), "wal");
  });
  EXPECT_EQ(query_i64(*db, "PRAGMA foreign_keys"), 1);
}

// An in-memory database cannot use WAL, yet it still migrates and seeds fully.
TEST(OpenDb, InMemoryDatabaseMigratesAndSeedsThoughWalIsUnavailable) {
  LogLines log;
  auto db = open_db(":memory:");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(log.out, migration_lines(1, 6));
  EXPECT_EQ(query_i64(**db, "SELECT COUNT(*) FROM snippets"), 4);
  // Each open is a private database of its own.
  auto other = open_db(":memory:");
  ASSERT_TRUE(other);
  exec(**db, "DELETE FROM snippets");
  EXPECT_EQ(query_i64(**other, "SELECT COUNT(*) FROM snippets"), 4);
}

TEST(OpenDb, AMemoryStandInIsAFullDatabaseThatSaysWhyItStandsIn) {
  LogLines log;
  // The cause passed in is kept on the handle as its write problem.
  auto db = open_memory_stand_in("file is not a database");
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(log.out, migration_lines(1, 6));
  EXPECT_TRUE(log.err.empty());
  ASSERT_TRUE((*db)->write_problem());
  EXPECT_EQ((*db)->write_problem()->kind, DbWriteProblem::Kind::InMemory);
  EXPECT_EQ((*db)->write_problem()->cause, "file is not a database");
  EXPECT_EQ(query_i64(**db, "SELECT COUNT(*) FROM snippets"), 4);
  // The write problem is informational here: writes still succeed.
  EXPECT_TRUE(upsert_vocabulary_term(**db, "Term", 1.0, "correction", std::nullopt, 1));
}

TEST(OpenDb, OlderFilesMigrateToSixAndKeepTheirRows) {
  // Every older version, 1 to 5, is migrated up to 6.
  for (int version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto file = dir.path() / "velmora.sqlite";
    // A row in every table that exists at version 1; the columns added later
    // must take their defaults.
    build_file_at_version(
        file, version,
        "INSERT INTO transcriptions (created_at, raw_text, cleaned_text, model, duration_ms, "
        "latency_ms, source) VALUES (5, 'r', 'c', 'm', 1, 2, 'local');"
        "INSERT INTO corrections (transcription_id, wrong, right, last_seen_at) VALUES (1, 'a', 'b', 7);"
        "INSERT INTO vocabulary (term, source, created_at) VALUES ('Term', 'correction', 3);"
        "INSERT INTO app_profiles (bundle_id, display_name) VALUES ('app', 'App');"
        "INSERT INTO snippets (trigger, expansion, created_at) VALUES ('mine', 'x', 1);");
    auto [db, lines] = open_logged(file);
    ASSERT_TRUE(db);
    // Only the missing migrations run; a file at version 3 logs v4 to v6.
    EXPECT_EQ(lines, migration_lines(version + 1, 6));
    EXPECT_EQ(query_i64(*db, "PRAGMA user_version"), 6);

    auto corrections = top_corrections(*db, -1);
    ASSERT_TRUE(corrections) << corrections.error();
    ASSERT_EQ(corrections->size(), 1u);
    // Columns added after the row was written take their defaults: source 'manual', both
    // app-profile flags 1 (sum 2), and code_case 'snake'.
    EXPECT_EQ((*corrections)[0].source, "manual");
    EXPECT_EQ((*corrections)[0].last_seen_at, 7);
    EXPECT_EQ(query_i64(*db, "SELECT auto_apply_replacements + phonetic_match FROM app_profiles"), 2);
    EXPECT_EQ(query_i64(*db, "SELECT code_case = 'snake' FROM app_profiles"), 1);
    EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM vocabulary"), 1);
    EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM transcriptions"), 1);
    // The four seeds (from migration 4, then or now) beside the user's own.
    EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM snippets"), 5);
    EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM snippets WHERE trigger = 'mine'"), 1);
  }
}

TEST(OpenDb, SeedWhoseTriggerExistsIsSkippedAndTheRowStaysUnchanged) {
  TempDir dir;
  const auto file = dir.path() / "velmora.sqlite";
  // A user's snippet with the trigger 'insert date' exists before migration 4 adds the seeds.
  build_file_at_version(file, 3,
                        "INSERT INTO snippets (trigger, expansion, is_dynamic, created_at) "
                        "VALUES ('insert date', 'my own', 0, 42)");
  auto [db, lines] = open_logged(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(lines, migration_lines(4, 6));
  auto snippets = all_snippets(*db);
  ASSERT_TRUE(snippets);
  ASSERT_EQ(snippets->size(), 4u);
  // That seed is skipped: row 1 keeps the user's expansion, flag and time, and the other three
  // seeds bring the total to four.
  EXPECT_EQ((*snippets)[0], (SnippetRow{1, "insert date", "my own", false, 42}));
}

// Sorted names of every schema object, used to compare the schema before and after an open.
std::vector<std::string> schema_names(LearningDb& db) {
  auto names = db.with_connection([](sql::Connection& connection) {
    auto statement = connection.prepare("SELECT name FROM sqlite_schema ORDER BY name");
    return statement->collect([](const sql::Statement& row) { return row.column_text(0); });
  });
  EXPECT_TRUE(names) << names.error();
  return names ? *names : std::vector<std::string>{};
}

TEST(OpenDb, VersionSixRunsNoMigrationAndGainsOnlyTheListIndexes) {
  TempDir dir;
  const auto file = dir.path() / "velmora.sqlite";
  build_file_at_version(file, 6);
  std::vector<std::string> before;
  {
    auto [db, lines] = open_logged(file);
    ASSERT_TRUE(db);
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(db->write_problem());
    EXPECT_EQ(query_i64(*db, "PRAGMA user_version"), 6);
    before = schema_names(*db);
    // The four ranking indexes are present even though no migration ran on this open.
    for (const char* index : {"corrections_app_rank_idx", "corrections_rank_idx", "vocabulary_app_rank_idx",
                              "vocabulary_rank_idx"})
      EXPECT_NE(std::find(before.begin(), before.end(), index), before.end()) << index;
  }
  // The next open finds them and changes nothing.
  auto [db, lines] = open_logged(file);
  ASSERT_TRUE(db);
  // A second open leaves the schema names exactly as they were.
  EXPECT_EQ(schema_names(*db), before);
}

TEST(OpenDb, NewerVersionIsUsedUntouchedWithAWarning) {
  // Both versions are above the 6 this code knows.
  for (int version : {7, 1000}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const auto file = dir.path() / "velmora.sqlite";
    {
      auto connection = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(connection);
      // The file holds nothing but the version number.
      ASSERT_TRUE(connection->execute(fmt::format("PRAGMA user_version={}", version)));
    }
    LogLines log;
    auto db = open_db(file.string());
    ASSERT_TRUE(db) << db.error();
    EXPECT_TRUE(log.out.empty());
    const std::string cause = fmt::format(
        "the database was written by a newer version of velmora (schema version {}, this version knows 6)",
        version);
    EXPECT_EQ(log.err, std::vector<std::string>{
                           fmt::format("[velmora] WARNING: learning DB at \"{}\": {}. New history "
                                       "and learning may not be saved this session.",
                                       file.string(), cause)});
    ASSERT_TRUE((*db)->write_problem());
    EXPECT_EQ((*db)->write_problem()->kind, DbWriteProblem::Kind::NewerSchema);
    EXPECT_EQ((*db)->write_problem()->cause, cause);
    EXPECT_EQ(query_i64(**db, "PRAGMA user_version"), version);
    // No migration or index is created: the schema stays empty and the version stays as found.
    EXPECT_EQ(query_i64(**db, "SELECT COUNT(*) FROM sqlite_schema"), 0);
  }
}

TEST(OpenDb, ReadOnlyFileIsOpenedWithAWarningUnlessItNeedsAMigration) {
  const struct {
    const char* name;
    int version;
    bool wal;
    const char* error;  // nullptr: opened read-only
  } cases[] = {
      {"current version in WAL mode", 6, true, nullptr},
      {"current version with a rollback journal", 6, false, nullptr},
      {"older version", 5, true, "attempt to write a readonly database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "velmora.sqlite";
    // The journal mode is varied so that a read-only open is tried on both a WAL file and a
    // rollback-journal file.
    build_file_at_version(file, c.version, c.wal ? "PRAGMA journal_mode='WAL'" : "");
    // Tests run as root, for whom no file mode refuses a write: the URI asks
    // SQLite for the read-only open that a write-protected file gets.
    const std::string uri = "file:" + file.string() + "?mode=ro";
    LogLines log;
    auto db = open_db(uri);
    // An older file needs a migration write, so the open itself fails with SQLite's read-only
    // error.
    if (c.error) {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error(), c.error);
      continue;
    }
    ASSERT_TRUE(db) << db.error();
    // The warning names the path exactly as passed, here the URI.
    EXPECT_EQ(log.err,
              std::vector<std::string>{fmt::format("[velmora] WARNING: learning DB at \"{}\": the database "
                                                   "file is read-only. New history and learning may not be "
                                                   "saved this session.",
                                                   uri)});
    ASSERT_TRUE((*db)->write_problem());
    EXPECT_EQ((*db)->write_problem()->kind, DbWriteProblem::Kind::ReadOnly);
    EXPECT_EQ((*db)->write_problem()->cause, "the database file is read-only");
    // What it holds is still read; what is written fails with SQLite's text.
    EXPECT_EQ(all_snippets(**db)->size(), 4u);
    auto written = upsert_vocabulary_term(**db, "Term", 1.0, "correction", std::nullopt, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "attempt to write a readonly database");
  }
}

// The pre-created table makes migration 2 fail after migration 1 has committed.
TEST(OpenDb, FailingMigrationRollsBackKeepsEarlierOnesAndIsRetriedNextTime) {
  TempDir dir;
  const auto file = dir.path() / "velmora.sqlite";
  {
    // A table that migration 2 creates, already present in a new file:
    // migration 1 commits, migration 2 clashes.
    auto connection = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute("CREATE TABLE vocabulary_tombstones (term TEXT)"));
  }
  {
    LogLines log;
    auto db = open_db(file.string());
    ASSERT_FALSE(db);
    // The error is SQLite's own message for the clashing CREATE TABLE.
    EXPECT_EQ(db.error(), "table vocabulary_tombstones already exists");
    EXPECT_EQ(log.out, migration_lines(1, 1));
  }
  {
    auto connection = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(connection);
    auto count = [&](const char* sql) {
      auto row = connection->query_row(sql);
      return row ? row->column_i64(0).value_or(-1) : -1;
    };
    // The version stays at 1: migration 1 is kept and migration 2 was not recorded.
    EXPECT_EQ(count("PRAGMA user_version"), 1);
    // The ALTER TABLE and CREATE TABLE of migration 2 that ran before the
    // clash were rolled back with it.
    EXPECT_EQ(
        count(
            "SELECT COUNT(*) FROM pragma_table_info('app_profiles') WHERE name = 'auto_apply_replacements'"),
        0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'correction_tombstones'"), 0);
    // With the clash removed, the next open resumes at migration 2.
    ASSERT_TRUE(connection->execute("DROP TABLE vocabulary_tombstones"));
  }
  auto [db, lines] = open_logged(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(lines, migration_lines(2, 6));
}

TEST(OpenDb, UnopenablePathsReportAnError) {
  TempDir dir;
  // A folder where the file should be, and a file inside a missing folder.
  EXPECT_EQ(open_db(dir.path().string()).error(), "unable to open database file");
  EXPECT_EQ(open_db((dir.path() / "missing" / "velmora.sqlite").string()).error(),
            "unable to open database file");
  // A path with an embedded NUL is refused as an Invalid error with its own message.
  EXPECT_THAT(open_db(std::string("a\0b", 3)),
              ::testing::AllOf(test::FailsWith("the database path holds a NUL character"),
                               test::FailsWithKind(ErrorKind::Invalid)));
}

TEST(OpenLearningDb, CreatesMissingFoldersAndTheFile) {
  TempDir dir;
  // Several missing folder levels are created.
  const auto data_dir = dir.path() / "a" / "b" / "com.velmora.app";
  LogLines quiet;
  auto db = open_learning_db(data_dir);
  ASSERT_TRUE(db) << db.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / "velmora.sqlite"));
  // An existing folder is no error.
  db->reset();
  EXPECT_TRUE(open_learning_db(data_dir));
}

TEST(OpenLearningDb, FolderThatCannotBeCreatedIsAFileSystemError) {
  TempDir dir;
  const auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  auto db = open_learning_db(blocker / "data");
  ASSERT_FALSE(db);
  // The error is the operating system's message with its error number.
  EXPECT_EQ(db.error(), "Not a directory (os error 20)");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps only the permission bits, dropping the file-type bits.
  return info.st_mode & 07777;
}

TEST(OpenLearningDb, FolderAndFilesArePrivateWhateverTheUmask) {
  TempDir dir;
  const auto data_dir = dir.path() / "share" / "com.velmora.app";
  // Under umask 022 new folders would get 0755 and files 0644, so the stricter modes expected
  // below show they are set regardless of the umask.
  const mode_t previous = ::umask(022);
  LogLines quiet;
  auto db = open_learning_db(data_dir);
  ::umask(previous);
  ASSERT_TRUE(db) << db.error();
  // A write makes SQLite create the -wal and -shm files, so their modes can be checked.
  ASSERT_TRUE(upsert_vocabulary_term(**db, "Term", 1.0, "correction", std::nullopt, 1));
  EXPECT_EQ(mode_of(dir.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(data_dir), 0700u);
  // SQLite gives its write-ahead log and shared-memory files the main file's mode.
  for (const char* name : {"velmora.sqlite", "velmora.sqlite-wal", "velmora.sqlite-shm"})
    EXPECT_EQ(mode_of(data_dir / name), 0600u) << name;
}

TEST_F(DbTest, ForeignKeysRefuseOrphanCorrectionsAndCascadeDeletes) {
  // Transcription 999 does not exist, so the foreign key refuses the correction.
  auto orphan = record_correction(*db, 999, "a", "b", std::nullopt, std::nullopt, 1, "manual");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");

  const auto id = add_transcription();
  ASSERT_TRUE(record_correction(*db, id, "a", "b", std::nullopt, std::nullopt, 1, "manual"));
  // Deleting the transcription cascades to its correction.
  exec(*db, fmt::format("DELETE FROM transcriptions WHERE id = {}", id));
  EXPECT_EQ(query_i64(*db, "SELECT COUNT(*) FROM corrections"), 0);
}

TEST_F(DbTest, IdsAreNeverReusedAfterEveryRowIsDeleted) {
  SnippetRow snippet{0, "one", "x", false, 0};
  auto first = upsert_snippet(*db, snippet, 1);
  ASSERT_TRUE(first);
  exec(*db, "DELETE FROM snippets");
  auto second = upsert_snippet(*db, snippet, 1);
  ASSERT_TRUE(second);
  // Even after the table is emptied, the next id is greater than the last one handed out.
  EXPECT_GT(*second, *first);
}

TEST_F(DbTest, StoredValueOfAnUnexpectedTypeFailsTheWholeList) {
  const auto id = add_transcription();
  ASSERT_TRUE(record_correction(*db, id, "a", "b", std::nullopt, std::nullopt, 1, "manual"));
  ASSERT_TRUE(record_correction(*db, id, "c", "d", std::nullopt, std::nullopt, 1, "manual"));
  // One row holding a text count makes the whole list fail instead of the row being skipped.
  exec(*db, "UPDATE corrections SET count = 'many' WHERE wrong = 'c'");
  auto listed = top_corrections(*db, 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "column `count` holds a text, expected an integer");

  // A weight stored as an integer still reads as a number.
  ASSERT_TRUE(upsert_vocabulary_term(*db, "Term", 1.5, "correction", std::nullopt, 1));
  // An integer weight still reads as a real, but a blob is refused with a typed error.
  exec(*db, "UPDATE vocabulary SET weight = 3");
  auto terms = top_vocabulary(*db, 10);
  ASSERT_TRUE(terms) << terms.error();
  EXPECT_EQ((*terms)[0].weight, 3.0);
  exec(*db, "UPDATE vocabulary SET weight = x'00'");
  EXPECT_EQ(top_vocabulary(*db, 10).error(), "column `weight` holds a blob, expected a real");
}

TEST_F(DbTest, FailedOperationLeavesTheHandleUsableFromAnyThread) {
  // A failing write inside a transaction must roll back and release the lock.
  ASSERT_THAT(record_correction(*db, 999, "a", "b", std::nullopt, std::nullopt, 1, "manual"),
              ::testing::AllOf(test::FailsWith("FOREIGN KEY constraint failed"),
                               test::FailsWithKind(ErrorKind::Invalid)));
  db->with_connection([](sql::Connection& connection) { EXPECT_FALSE(connection.in_transaction()); });
  // Starts as an error, so a thread that never assigns the result fails the test.
  Result<std::int64_t> from_thread = Error{"not run"};
  std::thread worker([&] {
    from_thread =
        record_correction(*db, add_transcription(), "a", "b", std::nullopt, std::nullopt, 1, "manual");
  });
  worker.join();
  ASSERT_TRUE(from_thread) << from_thread.error();
  // A count of 1 shows the earlier failed record left no row behind for the same key.
  EXPECT_EQ(*from_thread, 1);
}

TEST_F(DbTest, ValuesAreBoundNeverSpliced) {
  // The text contains a quote and SQL syntax, which would alter the statement if it were spliced
  // into it.
  const std::string hostile = "x'); DROP TABLE snippets; --";
  auto id = upsert_snippet(*db, SnippetRow{0, hostile, hostile, false, 0}, 1);
  ASSERT_TRUE(id) << id.error();
  auto snippets = all_snippets(*db);
  ASSERT_TRUE(snippets);
  // Four seeds plus the new row: the table survived and the text was stored as a value.
  EXPECT_EQ(snippets->size(), 5u);
}

}  // namespace
}  // namespace velmora
