#include "db/stats.h"

#include <algorithm>

namespace velmora {

namespace {

// The word count runs as one pass per row (velmora_word_count) instead of the
// three TRIMs, two LENGTHs and the REPLACE the same count takes in plain SQL.
constexpr std::string_view kEdited = "(final_text IS NOT NULL AND TRIM(final_text) != TRIM(cleaned_text))";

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

Result<StatsSummary> usage_totals(LearningDb& db, std::int64_t since) {
  return db.with_connection([&](sql::Connection& connection) -> Result<StatsSummary> {
    VELMORA_ASSIGN_OR_RETURN(auto row, connection.query_row(totals_sql(), since));
    StatsSummary summary;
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
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(kByAppSql));
    VELMORA_TRY(statement.bind_all(since, limit));
    return statement.collect(read_app_row);
  });
}

Result<std::vector<DailyStatsRow>> usage_by_day(LearningDb& db, std::int64_t days) {
  if (days < 1) return std::vector<DailyStatsRow>{};
  return db.with_connection([&](sql::Connection& connection) -> Result<std::vector<DailyStatsRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(by_day_sql()));
    VELMORA_TRY(statement.bind_all(fmt::format("-{} days", days)));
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
