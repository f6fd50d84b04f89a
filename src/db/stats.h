// Usage figures of the dashboard from the dictation history: totals over a
// window, local calendar days, and applications. The history's figures are
// kept per hour and per day as rows are written (keep_usage_counts), so a
// query adds up buckets instead of recounting every row; a file without them
// (one that can only be read) is recounted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

struct StatsSummary {
  std::int64_t words = 0;
  std::int64_t dictations = 0;
  std::int64_t duration_ms_total = 0;
  std::int64_t edited = 0;
  std::int64_t avg_latency_ms = 0;  // truncated mean

  bool operator==(const StatsSummary&) const = default;
};

struct DailyStatsRow {
  std::string date;  // local calendar date, YYYY-MM-DD
  std::int64_t words = 0;
  std::int64_t dictations = 0;
  double edit_rate = 0;

  bool operator==(const DailyStatsRow&) const = default;
};

struct AppStatsRow {
  std::string bundle_id;
  std::string display_name;
  std::int64_t words = 0;
  std::int64_t dictations = 0;

  bool operator==(const AppStatsRow&) const = default;
};

// Dictations created at or after `since` (Unix seconds).
Result<StatsSummary> usage_totals(LearningDb& db, std::int64_t since);

// Applications by words, then dictations, then the most recent dictation; a
// negative limit means no limit.
Result<std::vector<AppStatsRow>> usage_by_app(LearningDb& db, std::int64_t since, std::int64_t limit);

// Local days with dictations in the last `days` × 24 hours, oldest first; the
// empty list without touching the database when `days` is below 1.
Result<std::vector<DailyStatsRow>> usage_by_day(LearningDb& db, std::int64_t days);

// Words of one dictation's cleaned text: 0 when it is empty once spaces
// (U+0020 only) are trimmed from both ends, else the spaces inside it plus one
// (up to a NUL character, as SQLite's LENGTH counts). The queries call it as
// the SQL function velmora_word_count.
std::int64_t dictated_word_count(std::string_view cleaned_text);

// Makes the kept counts of a file that has none: their tables, the indexes
// the queries use, the counts of the rows already stored, and the triggers
// that keep them right on every insert, update and delete; all in one
// transaction. Does nothing when they exist. open_db calls it.
Result<void> keep_usage_counts(sql::Connection& connection);

// Defines the SQL functions the queries use; open_db calls it.
Result<void> define_stats_functions(sql::Connection& connection);

OrderedJson page_json(const StatsSummary& summary);
OrderedJson page_json(const DailyStatsRow& row);
OrderedJson page_json(const AppStatsRow& row);

}  // namespace velmora
