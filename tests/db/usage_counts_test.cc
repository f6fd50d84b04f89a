// The usage counts kept as rows are written give what a recount of the rows
// gives, whatever writes the rows and whenever the file was made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/time.h"
#include "db/health.h"
#include "db/page_json.h"
#include "db/stats.h"
#include "db/transcriptions.h"
#include "db_fixture.h"

namespace velmora {
namespace {

using testing::exec;
using testing::LogLines;
using testing::query_i64;
using testing::TempDir;

// Removes every trigger and table that keeps the counts, leaving only the transcription rows. It
// is used both to build a recount copy and to stand for a user deleting the counts.
constexpr const char* kDropKeptCounts = R"sql(
DROP TRIGGER transcriptions_usage_insert;
DROP TRIGGER transcriptions_usage_delete;
DROP TRIGGER transcriptions_usage_update;
DROP TABLE usage_hours;
DROP TABLE usage_app_days;
)sql";

// Every figure the dashboard can ask for, over windows that start on, inside
// and between buckets, as one text.
std::string all_figures(LearningDb& db, std::int64_t now) {
  // Each result becomes one JSON line, so two databases agree only if every figure in every window
  // matches, in order. A failed query adds nothing and marks the test failed.
  std::string figures;
  const auto add = [&](const auto& result) {
    if (!result) {
      ADD_FAILURE() << result.error();
      return;
    }
    figures += json_dump(page_json_list(*result)) + "\n";
  };
  // Windows start at zero, at whole days back, at points off the bucket edges such as a day and
  // 1234 seconds back, at the exact starts of the current UTC hour and day, and ten seconds in the
  // future. Each is asked both without a limit and with a limit of 3.
  for (const std::int64_t since : {std::int64_t{0}, now - 200 * 86400, now - 7 * 86400, now - 86400 - 1234,
                                   now - 3600, now - 59, now - now % 3600, now - now % 86400, now + 10})
    for (const std::int64_t limit : {-1, 3}) add(usage_by_app(db, since, limit));
  for (const std::int64_t days : {1, 2, 7, 30, 90, 100000}) add(usage_by_day(db, days));
  // Totals are also asked from a negative start and from both int64 extremes, so the window
  // arithmetic is exercised at its limits.
  for (const std::int64_t since :
       {std::int64_t{0}, std::int64_t{-5000}, now - 7 * 86400, now - 86400 - 1234, now - 3600,
        now - now % 3600, now + 10, std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min()}) {
    auto summary = usage_totals(db, since);
    if (!summary) {
      ADD_FAILURE() << summary.error();
      continue;
    }
    figures += json_dump(page_json(*summary)) + "\n";
  }
  return figures;
}

// The same figures recounted from the rows: a copy of the file without its
// kept counts, opened read-only so that nothing builds them again.
std::string recounted_figures(LearningDb& db, const std::filesystem::path& dir, std::int64_t now) {
  const auto copy = dir / "recount.sqlite";
  // VACUUM INTO will not write over an existing file, so the copy from an earlier call is removed
  // first.
  std::filesystem::remove(copy);
  exec(db, fmt::format("VACUUM INTO '{}'", copy.string()));
  {
    // This raw connection closes at the end of its block, before open_db opens the copy.
    auto connection = sql::Connection::open(copy.string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(connection) << connection.error();
    if (!connection) return {};
    auto dropped = connection->execute_batch(kDropKeptCounts);
    EXPECT_TRUE(dropped) << dropped.error();
  }
  LogLines quiet;
  // Read-only mode keeps open_db from building the counts again, so every figure must come from
  // the rows themselves; the check below confirms the hourly table is still missing.
  auto recounting = open_db("file:" + copy.string() + "?mode=ro");
  EXPECT_TRUE(recounting) << recounting.error();
  if (!recounting) return {};
  EXPECT_EQ(query_i64(**recounting, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'usage_hours'"), 0);
  return all_figures(**recounting, now);
}

class UsageCountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone half an hour off UTC: local midnight splits a UTC hour.
    setenv("TZ", "XST-5:30", 1);
    tzset();
  }

  static void insert(LearningDb& db, std::int64_t created_at, const std::string& cleaned,
                     std::optional<std::string> app, std::optional<std::string> title = std::nullopt,
                     std::int64_t duration_ms = 1000, std::int64_t latency_ms = 100) {
    auto inserted = insert_transcription(db, {.raw_text = "raw",
                                              .cleaned_text = cleaned,
                                              .model = "m",
                                              .source = "local",
                                              .created_at = created_at,
                                              .app_bundle_id = app,
                                              .app_title = title,
                                              .duration_ms = duration_ms,
                                              .latency_ms = latency_ms});
    ASSERT_TRUE(inserted) << inserted.error();
  }

  // Dictations spread over 40 days back from `now`, some near midnight and
  // on hour boundaries, in four applications, none and an empty one.
  static void fill(LearningDb& db, std::int64_t now, int count, int seed) {
    // nullptr stands for a row with no application, alongside one whose application is an empty
    // string.
    const char* apps[] = {"mail", "chat", "code", "term", nullptr, ""};
    const char* texts[] = {"", "  ", "one", "two words", " padded  text ", "a  b", "line\nbreak"};
    for (int i = 0; i < count; ++i) {
      const std::int64_t step = (i * 7919 + seed * 104729) % (40 * 86400);
      // Steps spread the rows over 40 days back from now. Every fifth row is placed a whole number
      // of hours before now, at the same minute and second as now.
      const std::int64_t at = i % 5 == 0 ? now - step + step % 3600 : now - step;
      const char* app = apps[(i + seed) % 6];
      // Titles go on every fourth row, duration grows with i, and latency cycles from 10 to 26, so
      // sums and averages differ between windows.
      insert(db, at, texts[(i * 3 + seed) % 7], app ? std::optional<std::string>(app) : std::nullopt,
             i % 4 == 0 ? std::optional<std::string>(fmt::format("Title {}", i)) : std::nullopt, 100 * i,
             10 + i % 17);
    }
  }

  TempDir dir;
  const std::filesystem::path file = dir.path() / "velmora.sqlite";
  // now is read once per test, so every figure and recount in a test uses the same windows.
  const std::int64_t now = unix_now_seconds();
};

TEST_F(UsageCountsTest, EveryWritePathKeepsTheCountsEqualToARecount) {
  LogLines quiet;
  auto opened = open_db(file.string());
  ASSERT_TRUE(opened) << opened.error();
  LearningDb& db = **opened;
  // Compares the counts kept by the live database with a recount of the same rows, and labels any
  // failure with the step.
  const auto expect_recount = [&](const char* step) {
    SCOPED_TRACE(step);
    const std::string kept = all_figures(db, now);
    EXPECT_EQ(kept, recounted_figures(db, dir.path(), now));
  };

  fill(db, now, 300, 1);
  // Rows on both sides of a split hour's local midnight, and of a whole one.
  const std::int64_t local_midnight = now - (now + 19800) % 86400;
  // These rows sit one second either side of local midnight, either side of the UTC hour start
  // half an hour before it, and one second after the previous local midnight.
  for (const std::int64_t at : {local_midnight - 1, local_midnight, local_midnight - 1800,
                                local_midnight - 1801, local_midnight - 86400 + 1})
    insert(db, at, "at midnight", std::string("mail"));
  // Times before 1970 and at its start, as another program may have written.
  for (const std::int64_t at : {std::int64_t{-3601}, std::int64_t{-3600}, std::int64_t{-1}, std::int64_t{0}})
    insert(db, at, "long ago", std::string("chat"));
  expect_recount("inserted");

  // Sets final texts on every third id, choosing the text by the id's parity, then sets one with
  // padding spaces, so edits and non-edits both change.
  for (std::int64_t id = 1; id < 300; id += 3)
    ASSERT_TRUE(set_final_text(db, id, id % 2 ? "edited text" : "one"));
  ASSERT_TRUE(set_final_text(db, 2, "  two words "));
  expect_recount("final texts set");

  // Deletes and updates run as plain SQL rather than through the library's writers, so the kept
  // counts must follow changes from any writer. Moving created_at and the application shifts rows
  // between buckets.
  exec(db, "DELETE FROM transcriptions WHERE id % 5 = 2");
  exec(db,
       "UPDATE transcriptions SET created_at = created_at - 5000, app_bundle_id = 'chat' WHERE id % 7 = 3");
  exec(db, "UPDATE transcriptions SET cleaned_text = 'now three words', duration_ms = 5 WHERE id % 11 = 4");
  expect_recount("deleted and changed");

  // After a wipe, both count tables must be empty, and the figures must still match a recount of
  // no rows.
  ASSERT_TRUE(wipe_learning_tables(db));
  EXPECT_EQ(query_i64(db, "SELECT COUNT(*) FROM usage_hours"), 0);
  EXPECT_EQ(query_i64(db, "SELECT COUNT(*) FROM usage_app_days"), 0);
  EXPECT_EQ(all_figures(db, now), recounted_figures(db, dir.path(), now));

  fill(db, now, 50, 2);
  expect_recount("refilled after clearing");
}

TEST_F(UsageCountsTest, AFileWithoutThemGainsThemFromItsRowsAtOpen) {
  // A file at the current version as the previous release left it: its rows
  // written without any kept counts or their indexes.
  std::string before;
  {
    auto connection = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(connection) << connection.error();
    // Applies each migration's SQL and stamps the current version by hand, without going through
    // open_db. The statistics functions are registered on this connection before its figures are
    // read.
    for (const auto& migration : learning_db_migrations())
      ASSERT_TRUE(connection->execute_batch(migration.sql));
    ASSERT_TRUE(connection->execute(fmt::format("PRAGMA user_version={}", kLearningSchemaVersion)));
    LearningDb old(std::move(*connection));
    ASSERT_TRUE(old.with_connection(define_stats_functions));
    fill(old, now, 400, 3);
    before = all_figures(old, now);
  }
  LogLines log;
  auto opened = open_db(file.string());
  ASSERT_TRUE(opened) << opened.error();
  // Building the counts at open writes nothing to either log stream.
  EXPECT_TRUE(log.out.empty());
  EXPECT_TRUE(log.err.empty());
  LearningDb& db = **opened;
  EXPECT_EQ(query_i64(db, "PRAGMA user_version"), kLearningSchemaVersion);
  EXPECT_GT(query_i64(db, "SELECT COUNT(*) FROM usage_hours"), 0);
  // The dictations across all hourly buckets add up to the 400 rows filled.
  EXPECT_EQ(query_i64(db, "SELECT SUM(dictations) FROM usage_hours"), 400);
  EXPECT_EQ(all_figures(db, now), before);

  // Kept from then on.
  fill(db, now, 30, 4);
  // Rows added after the open must be kept in the counts just as a recount would find them.
  EXPECT_EQ(all_figures(db, now), recounted_figures(db, dir.path(), now));
}

// What a user may delete by hand with another program: the count tables,
// one of them, or a trigger that keeps them. The next open
// builds the counts again from the rows, quietly, and keeps them from then on.
TEST_F(UsageCountsTest, CountsDeletedByHandAreBuiltAgainAtOpen) {
  const struct {
    const char* name;
    const char* deleted;
  } cases[] = {
      {"both tables", "DROP TABLE usage_hours; DROP TABLE usage_app_days;"},
      {"the hourly table", "DROP TABLE usage_hours;"},
      {"the daily table", "DROP TABLE usage_app_days;"},
      {"a trigger", "DROP TRIGGER transcriptions_usage_update;"},
      {"everything", kDropKeptCounts},
  };
  // Each case starts from a fresh file, so one case's deletions do not carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    std::string before;
    {
      LogLines quiet;
      auto opened = open_db(file.string());
      ASSERT_TRUE(opened) << opened.error();
      fill(**opened, now, 200, 5);
      before = all_figures(**opened, now);
    }
    {
      // A raw connection deletes the objects without going through open_db, and it closes before
      // the reopen.
      auto connection = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(connection) << connection.error();
      ASSERT_TRUE(connection->execute_batch(c.deleted));
    }
    LogLines log;
    auto opened = open_db(file.string());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(log.out.empty());
    EXPECT_TRUE(log.err.empty());
    LearningDb& db = **opened;
    // All six objects, including the created-time index, must exist again after the open.
    EXPECT_EQ(query_i64(db,
                        "SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('usage_hours', 'usage_app_days', "
                        "'transcriptions_usage_insert', 'transcriptions_usage_delete', "
                        "'transcriptions_usage_update', 'transcriptions_created_idx')"),
              6);
    // Every one of the 200 rows is counted once in the rebuilt hourly table.
    EXPECT_EQ(query_i64(db, "SELECT SUM(dictations) FROM usage_hours"), 200);
    EXPECT_EQ(all_figures(db, now), before);
    fill(db, now, 20, 6);
    EXPECT_EQ(all_figures(db, now), recounted_figures(db, dir.path(), now));
  }
}

TEST_F(UsageCountsTest, TheQueriesReadTheIndexesNotTheWholeHistory) {
  LogLines quiet;
  auto opened = open_db(file.string());
  ASSERT_TRUE(opened) << opened.error();
  // Returns the detail column of each EXPLAIN QUERY PLAN row, one per line, so the test can look
  // for the index a query uses.
  const auto plan = [&](const std::string& sql) {
    return (*opened)->with_connection([&](sql::Connection& connection) {
      std::string steps;
      auto statement = connection.prepare("EXPLAIN QUERY PLAN " + sql);
      EXPECT_TRUE(statement) << statement.error();
      while (statement && statement->step().value_or(false))
        steps += statement->column_text(3).value_or("") + "\n";
      return steps;
    });
  };
  // A created_at range must be answered through transcriptions_created_idx, and the newest-title
  // lookup for one application through transcriptions_app_title_idx.
  EXPECT_NE(plan("SELECT * FROM transcriptions WHERE created_at >= 1 AND created_at < 2")
                .find("USING INDEX transcriptions_created_idx"),
            std::string::npos);
  EXPECT_NE(plan("SELECT app_title FROM transcriptions WHERE app_bundle_id = 'a' AND app_title IS NOT NULL "
                 "ORDER BY id DESC LIMIT 1")
                .find("USING INDEX transcriptions_app_title_idx"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora
