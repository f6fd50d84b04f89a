/*
 * Counts and empties the learning tables through LearningDb's locked connection, and turns the
 * counts into the page's JSON reply. table_counts holds the lock once and asks count_rows for each
 * table in turn, and the first failing count ends the whole call with its error. count_rows
 * formats the table name into the SQL text, which is why it takes only names from the fixed list.
 */
#include "db/health.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

constexpr std::array<std::string_view, 5> kLearningTables = {"transcriptions", "corrections", "vocabulary",
                                                             "app_profiles", "snippets"};

}  // namespace

Result<std::int64_t> count_rows(sql::Connection& connection, std::string_view table) {
  // The one place a name goes into SQL text: only names from the fixed list.
  if (std::find(kLearningTables.begin(), kLearningTables.end(), table) == kLearningTables.end())
    return fail("unknown table: {}", table);
  // COUNT(*) always yields exactly one row, so the single row's column 0 is the count, 0 for an
  // empty table.
  VELMORA_ASSIGN_OR_RETURN(auto row, connection.query_row(fmt::format("SELECT COUNT(*) FROM {}", table)));
  return row.column_i64(0);
}

Result<DbHealth> table_counts(LearningDb& db) {
  return db.with_connection([](sql::Connection& connection) -> Result<DbHealth> {
    DbHealth health;
    VELMORA_ASSIGN_OR_RETURN(health.transcriptions, count_rows(connection, "transcriptions"));
    VELMORA_ASSIGN_OR_RETURN(health.corrections, count_rows(connection, "corrections"));
    VELMORA_ASSIGN_OR_RETURN(health.vocabulary, count_rows(connection, "vocabulary"));
    VELMORA_ASSIGN_OR_RETURN(health.app_profiles, count_rows(connection, "app_profiles"));
    VELMORA_ASSIGN_OR_RETURN(health.snippets, count_rows(connection, "snippets"));
    return health;
  });
}

Result<void> wipe_learning_tables(LearningDb& db) {
  return db.with_connection([](sql::Connection& connection) -> Result<void> {
    VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN"));
    // Corrections before transcriptions: the cascade never has work to do.
    VELMORA_TRY(
        connection.execute_batch("DELETE FROM corrections;\n"
                                 "DELETE FROM vocabulary;\n"
                                 "DELETE FROM transcriptions;\n"
                                 "DELETE FROM app_profiles;\n"
                                 "DELETE FROM snippets;"));
    // The commit is reached only when every DELETE in the batch succeeded; VELMORA_TRY returns
    // before it on the first failure.
    return transaction.commit();
  });
}

OrderedJson page_json(const DbHealth& health) {
  OrderedJson json = OrderedJson::object();
  json["transcriptions"] = health.transcriptions;
  json["corrections"] = health.corrections;
  json["vocabulary"] = health.vocabulary;
  json["app_profiles"] = health.app_profiles;
  json["snippets"] = health.snippets;
  return json;
}

// A failed count passes on its own error, so the caller gets the failure and never a JSON object
// of zeros.
Result<std::string> write_db_health_reply(const Result<DbHealth>& counts) {
  if (!counts) return Error{counts.error()};
  return json_dump(page_json(*counts));
}

}  // namespace velmora
