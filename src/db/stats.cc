#include "db/stats.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace velmora {

namespace {

// The word count runs as one pass per row (velmora_word_count) instead of the
// three TRIMs, two LENGTHs and the REPLACE the same count takes in plain SQL.
constexpr std::string_view kEdited = "(final_text IS NOT NULL AND TRIM(final_text) != TRIM(cleaned_text))";

// ---- Kept counts ----
//
// Running the statistics after every dictation must not recount the whole
// history, so the history's figures are kept as rows are written: per UTC hour
// (totals and local days) and per UTC day and application (the application
// list). Triggers keep them, so every write path, and any other program that
// writes the file, keeps them right. A query adds up the whole buckets inside
// its window and recounts only the rows of the one bucket its window starts in
// (and, for local days, of an hour that a local midnight splits). The
// triggers count words in plain SQL so that they run without our functions.

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

// The objects of the kept counts; all or none of them exist.
constexpr std::string_view kKeptObjects[] = {"usage_hours", "usage_app_days", "transcriptions_usage_insert",
                                             "transcriptions_usage_delete", "transcriptions_usage_update"};

constexpr std::string_view kKeptTables = R"sql(
CREATE TABLE usage_hours (
  hour INTEGER PRIMARY KEY,
  dictations INTEGER NOT NULL,
  words INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  edited INTEGER NOT NULL
);
CREATE TABLE usage_app_days (
  day INTEGER NOT NULL,
  app TEXT NOT NULL,
  dictations INTEGER NOT NULL,
  words INTEGER NOT NULL,
  PRIMARY KEY (app, day)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS transcriptions_created_idx ON transcriptions(created_at);
CREATE INDEX IF NOT EXISTS transcriptions_app_idx ON transcriptions(app_bundle_id);
CREATE INDEX IF NOT EXISTS transcriptions_app_title_idx ON transcriptions(app_bundle_id)
  WHERE app_title IS NOT NULL;
)sql";

constexpr std::string_view kDropKept = R"sql(
DROP TRIGGER IF EXISTS transcriptions_usage_insert;
DROP TRIGGER IF EXISTS transcriptions_usage_delete;
DROP TRIGGER IF EXISTS transcriptions_usage_update;
DROP TABLE IF EXISTS usage_hours;
DROP TABLE IF EXISTS usage_app_days;
)sql";

// The bucket of a time: floor division, also for times before 1970.
std::string bucket_of(std::string_view time, std::int64_t size) {
  return fmt::format("(CASE WHEN {0} >= 0 THEN {0} / {1} ELSE -((-1 - {0}) / {1}) - 1 END)", time, size);
}

// `row` is NEW, OLD or empty (a plain column reference).
std::string column(std::string_view row, std::string_view name) {
  return row.empty() ? std::string(name) : fmt::format("{}.{}", row, name);
}

std::string plain_words(std::string_view row) {
  const std::string trimmed = fmt::format("TRIM({})", column(row, "cleaned_text"));
  return fmt::format("(CASE WHEN {0} = '' THEN 0 ELSE (LENGTH({0}) - LENGTH(REPLACE({0}, ' ', '')) + 1) END)",
                     trimmed);
}

std::string edited_flag(std::string_view row) {
  return fmt::format("(CASE WHEN {0} IS NOT NULL AND TRIM({0}) != TRIM({1}) THEN 1 ELSE 0 END)",
                     column(row, "final_text"), column(row, "cleaned_text"));
}

std::string has_app(std::string_view row) {
  return fmt::format("{0} IS NOT NULL AND {0} != ''", column(row, "app_bundle_id"));
}

// Statements that count one row in (+) or out (-) of its buckets.
std::string count_row(std::string_view row, char sign) {
  const std::string hour = bucket_of(column(row, "created_at"), kHour);
  const std::string day = bucket_of(column(row, "created_at"), kDay);
  const std::string words = plain_words(row);
  const std::string edited = edited_flag(row);
  const std::string duration = column(row, "duration_ms");
  const std::string latency = column(row, "latency_ms");
  const std::string app = column(row, "app_bundle_id");
  if (sign == '+')
    return fmt::format(
        "INSERT INTO usage_hours (hour, dictations, words, duration_ms, latency_ms, edited)\n"
        "VALUES ({0}, 1, {1}, {2}, {3}, {4})\n"
        "ON CONFLICT (hour) DO UPDATE SET dictations = dictations + 1, words = words + excluded.words,\n"
        "duration_ms = duration_ms + excluded.duration_ms, latency_ms = latency_ms + excluded.latency_ms,\n"
        "edited = edited + excluded.edited;\n"
        "INSERT INTO usage_app_days (day, app, dictations, words)\n"
        "SELECT {5}, {6}, 1, {1} WHERE {7}\n"
        "ON CONFLICT (day, app) DO UPDATE SET dictations = dictations + 1, words = words + excluded.words;\n",
        hour, words, duration, latency, edited, day, app, has_app(row));
  return fmt::format(
      "UPDATE usage_hours SET dictations = dictations - 1, words = words - {1}, duration_ms = duration_ms - "
      "{2},\n"
      "latency_ms = latency_ms - {3}, edited = edited - {4} WHERE hour = {0};\n"
      "DELETE FROM usage_hours WHERE hour = {0} AND dictations = 0;\n"
      "UPDATE usage_app_days SET dictations = dictations - 1, words = words - {1}\n"
      "WHERE {7} AND day = {5} AND app = {6};\n"
      "DELETE FROM usage_app_days WHERE {7} AND day = {5} AND app = {6} AND dictations = 0;\n",
      hour, words, duration, latency, edited, day, app, has_app(row));
}

std::string kept_triggers() {
  return fmt::format(
      "CREATE TRIGGER transcriptions_usage_insert AFTER INSERT ON transcriptions BEGIN\n{}END;\n"
      "CREATE TRIGGER transcriptions_usage_delete AFTER DELETE ON transcriptions BEGIN\n{}END;\n"
      "CREATE TRIGGER transcriptions_usage_update AFTER UPDATE OF created_at, cleaned_text, final_text,\n"
      "app_bundle_id, duration_ms, latency_ms ON transcriptions BEGIN\n{}{}END;\n",
      count_row("NEW", '+'), count_row("OLD", '-'), count_row("OLD", '-'), count_row("NEW", '+'));
}

// The counts of the rows already stored, words counted by the one-pass
// function that agrees with the triggers' plain SQL.
std::string kept_backfill() {
  return fmt::format(
      "INSERT INTO usage_hours (hour, dictations, words, duration_ms, latency_ms, edited)\n"
      "SELECT {0}, COUNT(*), SUM({1}), SUM(duration_ms), SUM(latency_ms), SUM({2})\n"
      "FROM transcriptions GROUP BY 1;\n"
      "INSERT INTO usage_app_days (day, app, dictations, words)\n"
      "SELECT {3}, app_bundle_id, COUNT(*), SUM({1}) FROM transcriptions WHERE {4} GROUP BY 1, 2;\n",
      bucket_of("created_at", kHour), "velmora_word_count(cleaned_text)", edited_flag(""),
      bucket_of("created_at", kDay), has_app(""));
}

Result<bool> counts_are_kept(sql::Connection& connection) {
  VELMORA_ASSIGN_OR_RETURN(
      auto row, connection.query_row("SELECT COUNT(*) FROM sqlite_master WHERE name IN (?1, ?2, ?3, ?4, ?5)",
                                     kKeptObjects[0], kKeptObjects[1], kKeptObjects[2], kKeptObjects[3],
                                     kKeptObjects[4]));
  VELMORA_ASSIGN_OR_RETURN(const auto found, row.column_i64(0));
  return found == static_cast<std::int64_t>(std::size(kKeptObjects));
}

// The first whole bucket at or after `since`, and where it starts: the rows
// from `since` up to that start are recounted.
struct WindowStart {
  std::int64_t since;
  std::int64_t first_bucket;
  std::int64_t bucket_start;
};

WindowStart window_start(std::int64_t since, std::int64_t size) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max();
  std::int64_t first = since / size;  // rounded toward zero: up for a time before 1970
  if (since % size > 0) ++first;
  // A start inside the last bucket there is: its rows are all recounted.
  if (first > kLatest / size) return {since, kLatest, kLatest};
  return {since, first, first * size};
}

std::string kept_totals_sql() {
  return fmt::format(
      "SELECT COALESCE(SUM(words), 0), COALESCE(SUM(dictations), 0), COALESCE(SUM(duration_ms), 0),\n"
      "COALESCE(SUM(edited), 0), COALESCE(SUM(latency_ms), 0)\n"
      "FROM (\n"
      "SELECT words, dictations, duration_ms, edited, latency_ms FROM usage_hours WHERE hour >= ?2\n"
      "UNION ALL\n"
      "SELECT velmora_word_count(cleaned_text), 1, duration_ms, CASE WHEN {} THEN 1 ELSE 0 END, latency_ms\n"
      "FROM transcriptions WHERE created_at >= ?1 AND created_at < ?3\n"
      ")",
      kEdited);
}

// The kept days are summed per application in the order they are stored in,
// before the few recounted rows join them. Ties in words and dictations go to
// the application dictated into last.
constexpr std::string_view kKeptByAppSql =
    "SELECT\n"
    "a.app AS bundle_id,\n"
    "COALESCE(\n"
    "(SELECT display_name FROM app_profiles WHERE bundle_id = a.app),\n"
    "(SELECT app_title FROM transcriptions\n"
    "WHERE app_bundle_id = a.app AND app_title IS NOT NULL\n"
    "ORDER BY id DESC LIMIT 1),\n"
    "a.app\n"
    ") AS display_name,\n"
    "SUM(a.words) AS words,\n"
    "SUM(a.dictations) AS dictations\n"
    "FROM (\n"
    "SELECT app, SUM(words) AS words, SUM(dictations) AS dictations FROM usage_app_days\n"
    "WHERE day >= ?2 GROUP BY app\n"
    "UNION ALL\n"
    "SELECT app_bundle_id, velmora_word_count(cleaned_text), 1 FROM transcriptions\n"
    "WHERE created_at >= ?1 AND created_at < ?3 AND app_bundle_id IS NOT NULL AND app_bundle_id != ''\n"
    ") a\n"
    "GROUP BY a.app\n"
    "ORDER BY words DESC, dictations DESC,\n"
    "(SELECT id FROM transcriptions WHERE app_bundle_id = a.app AND created_at >= ?1\n"
    "ORDER BY id DESC LIMIT 1) DESC\n"
    "LIMIT ?4";

// An hour is taken whole when its first and last second fall on one local
// date; the rows of an hour that a local midnight splits (zones off UTC by a
// part of an hour) are dated one by one.
std::string kept_by_day_sql() {
  return fmt::format(
      "WITH hours AS MATERIALIZED (\n"
      "SELECT hour, words, dictations, edited,\n"
      "date(hour * 3600, 'unixepoch', 'localtime') AS d,\n"
      "date(hour * 3600 + 3599, 'unixepoch', 'localtime') AS last_d\n"
      "FROM usage_hours WHERE hour >= ?2\n"
      ")\n"
      "SELECT d, SUM(words), SUM(dictations), SUM(edited)\n"
      "FROM (\n"
      "SELECT d, words, dictations, edited FROM hours WHERE d = last_d\n"
      "UNION ALL\n"
      "SELECT date(t.created_at, 'unixepoch', 'localtime'), velmora_word_count(t.cleaned_text), 1,\n"
      "CASE WHEN {0} THEN 1 ELSE 0 END\n"
      "FROM transcriptions t WHERE t.created_at >= ?1 AND t.created_at < ?3\n"
      "UNION ALL\n"
      "SELECT date(t.created_at, 'unixepoch', 'localtime'), velmora_word_count(t.cleaned_text), 1,\n"
      "CASE WHEN {0} THEN 1 ELSE 0 END\n"
      "FROM hours h JOIN transcriptions t\n"
      "ON t.created_at >= h.hour * 3600 AND t.created_at < h.hour * 3600 + 3600\n"
      "WHERE h.d IS NOT h.last_d\n"
      ")\n"
      "GROUP BY 1\n"
      "ORDER BY 1 ASC",
      "(t.final_text IS NOT NULL AND TRIM(t.final_text) != TRIM(t.cleaned_text))");
}

// ---- Recounts, for a file without the kept counts (one that can only be
// read, or one of a newer schema) ----

std::string totals_sql() {
  return fmt::format(
      "SELECT\n"
      "COALESCE(SUM(velmora_word_count(cleaned_text)), 0) AS words,\n"
      "COUNT(*) AS dictations,\n"
      "COALESCE(SUM(duration_ms), 0) AS duration_ms_total,\n"
      "COALESCE(SUM(CASE WHEN {} THEN 1 ELSE 0 END), 0) AS edited,\n"
      "COALESCE(CAST(AVG(latency_ms) AS INTEGER), 0) AS avg_latency_ms\n"
      "FROM transcriptions\n"
      "WHERE created_at >= ?1",
      kEdited);
}

// Each row is first reduced to its few figures, so the sort behind GROUP BY
// moves small records instead of whole texts; "LIMIT -1" keeps SQLite from
// merging that step back into the grouping. The final MAX(t.id) DESC orders
// applications equal in words and dictations by their latest dictation, so
// the list does not shuffle between calls.
constexpr std::string_view kByAppSql =
    "SELECT\n"
    "t.app_bundle_id AS bundle_id,\n"
    "COALESCE(\n"
    "(SELECT display_name FROM app_profiles WHERE bundle_id = t.app_bundle_id),\n"
    "(SELECT app_title FROM transcriptions\n"
    "WHERE app_bundle_id = t.app_bundle_id AND app_title IS NOT NULL\n"
    "ORDER BY id DESC LIMIT 1),\n"
    "t.app_bundle_id\n"
    ") AS display_name,\n"
    "COALESCE(SUM(t.words), 0) AS words,\n"
    "COUNT(*) AS dictations\n"
    "FROM (\n"
    "SELECT id, app_bundle_id, velmora_word_count(cleaned_text) AS words\n"
    "FROM transcriptions\n"
    "WHERE created_at >= ?1\n"
    "AND app_bundle_id IS NOT NULL\n"
    "AND app_bundle_id != ''\n"
    "LIMIT -1\n"
    ") t\n"
    "GROUP BY t.app_bundle_id\n"
    "ORDER BY words DESC, dictations DESC, MAX(t.id) DESC\n"
    "LIMIT ?2";

std::string by_day_sql() {
  return fmt::format(
      "SELECT d, COALESCE(SUM(words), 0) AS words, COUNT(*) AS dictations, COALESCE(SUM(edited), 0) AS "
      "edited\n"
      "FROM (\n"
      "SELECT\n"
      "date(created_at, 'unixepoch', 'localtime') AS d,\n"
      "velmora_word_count(cleaned_text) AS words,\n"
      "CASE WHEN {} THEN 1 ELSE 0 END AS edited\n"
      "FROM transcriptions\n"
      "WHERE created_at >= strftime('%s', 'now', ?1)\n"
      "LIMIT -1\n"
      ")\n"
      "GROUP BY d\n"
      "ORDER BY d ASC",
      kEdited);
}

Result<AppStatsRow> read_app_row(const sql::Statement& row) {
  AppStatsRow app;
  VELMORA_ASSIGN_OR_RETURN(app.bundle_id, row.column_text(0));
  VELMORA_ASSIGN_OR_RETURN(app.display_name, row.column_text(1));
  VELMORA_ASSIGN_OR_RETURN(app.words, row.column_i64(2));
  VELMORA_ASSIGN_OR_RETURN(app.dictations, row.column_i64(3));
  return app;
}

Result<DailyStatsRow> read_day_row(const sql::Statement& row) {
  DailyStatsRow day;
  VELMORA_ASSIGN_OR_RETURN(day.date, row.column_text(0));
  VELMORA_ASSIGN_OR_RETURN(day.words, row.column_i64(1));
  VELMORA_ASSIGN_OR_RETURN(day.dictations, row.column_i64(2));
  VELMORA_ASSIGN_OR_RETURN(const std::int64_t edited, row.column_i64(3));
  day.edit_rate =
      day.dictations < 1 ? 0.0 : static_cast<double>(edited) / static_cast<double>(day.dictations);
  return day;
}

}  // namespace

std::int64_t dictated_word_count(std::string_view cleaned_text) {
  const auto first = cleaned_text.find_first_not_of(' ');
  if (first == std::string_view::npos) return 0;
  const auto last = cleaned_text.find_last_not_of(' ');
  auto trimmed = cleaned_text.substr(first, last - first + 1);
  trimmed = trimmed.substr(0, trimmed.find('\0'));
  return static_cast<std::int64_t>(std::count(trimmed.begin(), trimmed.end(), ' ')) + 1;
}

Result<void> define_stats_functions(sql::Connection& connection) {
  return connection.define_function("velmora_word_count", dictated_word_count);
}

Result<void> keep_usage_counts(sql::Connection& connection) {
  VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  VELMORA_ASSIGN_OR_RETURN(const bool kept, counts_are_kept(connection));
  if (kept) return success();
  // A part of them left by another program is built again from the rows.
  VELMORA_TRY(connection.execute_batch(kDropKept));
  VELMORA_TRY(connection.execute_batch(kKeptTables));
  VELMORA_TRY(connection.execute_batch(kept_backfill()));
  VELMORA_TRY(connection.execute_batch(kept_triggers()));
  return transaction.commit();
}

Result<StatsSummary> usage_totals(LearningDb& db, std::int64_t since) {
  return db.with_connection([&](sql::Connection& connection) -> Result<StatsSummary> {
    VELMORA_ASSIGN_OR_RETURN(const bool kept, counts_are_kept(connection));
    StatsSummary summary;
    if (kept) {
      const WindowStart start = window_start(since, kHour);
      VELMORA_ASSIGN_OR_RETURN(auto row, connection.query_row(kept_totals_sql(), start.since,
                                                              start.first_bucket, start.bucket_start));
      VELMORA_ASSIGN_OR_RETURN(summary.words, row.column_i64(0));
      VELMORA_ASSIGN_OR_RETURN(summary.dictations, row.column_i64(1));
      VELMORA_ASSIGN_OR_RETURN(summary.duration_ms_total, row.column_i64(2));
      VELMORA_ASSIGN_OR_RETURN(summary.edited, row.column_i64(3));
      VELMORA_ASSIGN_OR_RETURN(const std::int64_t latency_total, row.column_i64(4));
      // The truncated mean, as CAST(AVG(...) AS INTEGER) gives it.
      if (summary.dictations > 0) summary.avg_latency_ms = latency_total / summary.dictations;
      return summary;
    }
    VELMORA_ASSIGN_OR_RETURN(auto row, connection.query_row(totals_sql(), since));
    VELMORA_ASSIGN_OR_RETURN(summary.words, row.column_i64(0));
    VELMORA_ASSIGN_OR_RETURN(summary.dictations, row.column_i64(1));
    VELMORA_ASSIGN_OR_RETURN(summary.duration_ms_total, row.column_i64(2));
    VELMORA_ASSIGN_OR_RETURN(summary.edited, row.column_i64(3));
    VELMORA_ASSIGN_OR_RETURN(summary.avg_latency_ms, row.column_i64(4));
    return summary;
  });
}

Result<std::vector<AppStatsRow>> usage_by_app(LearningDb& db, std::int64_t since, std::int64_t limit) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::vector<AppStatsRow>> {
    VELMORA_ASSIGN_OR_RETURN(const bool kept, counts_are_kept(connection));
    if (kept) {
      const WindowStart start = window_start(since, kDay);
      VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(kKeptByAppSql));
      VELMORA_TRY(statement.bind_all(start.since, start.first_bucket, start.bucket_start, limit));
      return statement.collect(read_app_row);
    }
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(kByAppSql));
    VELMORA_TRY(statement.bind_all(since, limit));
    return statement.collect(read_app_row);
  });
}

Result<std::vector<DailyStatsRow>> usage_by_day(LearningDb& db, std::int64_t days) {
  if (days < 1) return std::vector<DailyStatsRow>{};
  return db.with_connection([&](sql::Connection& connection) -> Result<std::vector<DailyStatsRow>> {
    const std::string back = fmt::format("-{} days", days);
    VELMORA_ASSIGN_OR_RETURN(const bool kept, counts_are_kept(connection));
    if (kept) {
      VELMORA_ASSIGN_OR_RETURN(
          auto now_row, connection.query_row("SELECT CAST(strftime('%s', 'now', ?1) AS INTEGER)", back));
      VELMORA_ASSIGN_OR_RETURN(const auto since, now_row.column_optional_i64(0));
      // A start SQLite cannot date compares with nothing.
      if (!since) return std::vector<DailyStatsRow>{};
      const WindowStart start = window_start(*since, kHour);
      VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(kept_by_day_sql()));
      VELMORA_TRY(statement.bind_all(start.since, start.first_bucket, start.bucket_start));
      return statement.collect(read_day_row);
    }
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(by_day_sql()));
    VELMORA_TRY(statement.bind_all(back));
    return statement.collect(read_day_row);
  });
}

OrderedJson page_json(const StatsSummary& summary) {
  OrderedJson json = OrderedJson::object();
  json["words"] = summary.words;
  json["dictations"] = summary.dictations;
  json["duration_ms_total"] = summary.duration_ms_total;
  json["edited"] = summary.edited;
  json["avg_latency_ms"] = summary.avg_latency_ms;
  return json;
}

OrderedJson page_json(const DailyStatsRow& row) {
  OrderedJson json = OrderedJson::object();
  json["date"] = row.date;
  json["words"] = row.words;
  json["dictations"] = row.dictations;
  json["edit_rate"] = row.edit_rate;
  return json;
}

OrderedJson page_json(const AppStatsRow& row) {
  OrderedJson json = OrderedJson::object();
  json["bundle_id"] = row.bundle_id;
  json["display_name"] = row.display_name;
  json["words"] = row.words;
  json["dictations"] = row.dictations;
  return json;
}

}  // namespace velmora
