// Row counts of the learning tables, and wiping all learned data at once
// (tombstones, schema version and id counters stay).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "db/learning_db.h"

namespace velmora {

struct DbHealth {
  std::int64_t transcriptions = 0;
  std::int64_t corrections = 0;
  std::int64_t vocabulary = 0;
  std::int64_t app_profiles = 0;
  std::int64_t snippets = 0;

  bool operator==(const DbHealth&) const = default;
};

// The five counts, taken under one hold of the lock.
Result<DbHealth> table_counts(LearningDb& db);

// Rows of one of the five learning tables (names compared exactly); any other
// name is refused before SQL runs. The caller holds the lock.
Result<std::int64_t> count_rows(sql::Connection& connection, std::string_view table);

// Empties corrections, vocabulary, transcriptions, app_profiles and snippets in
// one transaction: all of them or none.
Result<void> wipe_learning_tables(LearningDb& db);

OrderedJson page_json(const DbHealth& health);

// The reply text of db_health: the counts' JSON, or the failure's text.
Result<std::string> write_db_health_reply(const Result<DbHealth>& counts);

}  // namespace velmora
