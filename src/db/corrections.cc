/*
 * Stores learned corrections, each a wrong/right pair tied to an optional app, in the learning
 * database. record_correction bumps the count of an existing pair or inserts a new one, unless a
 * tombstone blocks the pair. delete_correction removes a row and writes a tombstone for its key,
 * so that record_correction cannot learn the pair again. The list functions return rows with the
 * highest count first, and page_json shapes one row for the page. Every operation runs through
 * db.with_connection, and both writers hold a BEGIN IMMEDIATE transaction.
 */
#include "db/corrections.h"

namespace velmora {

namespace {

// The final id DESC keeps rows equal in count and time in a stable order.
constexpr std::string_view kTopCorrections =
    "SELECT id, wrong, right, context, app_bundle_id, count, last_seen_at, source\n"
    "                 FROM corrections\n"
    "                 ORDER BY count DESC, last_seen_at DESC, id DESC\n"
    "                 LIMIT ?1";

// A plain equality, so under SQL rules rows whose app_bundle_id is NULL never match here.
constexpr std::string_view kCorrectionsForApp =
    "SELECT id, wrong, right, context, app_bundle_id, count, last_seen_at, source\n"
    "                 FROM corrections\n"
    "                 WHERE app_bundle_id = ?1\n"
    "                 ORDER BY count DESC, last_seen_at DESC, id DESC\n"
    "                 LIMIT ?2";

// The column indexes must follow the SELECT lists of both queries above. A failure on any column
// ends the whole list with that error through the macros.
Result<CorrectionRow> read_correction(const sql::Statement& row) {
  CorrectionRow correction;
  VELMORA_ASSIGN_OR_RETURN(correction.id, row.column_i64(0));
  VELMORA_ASSIGN_OR_RETURN(correction.wrong, row.column_text(1));
  VELMORA_ASSIGN_OR_RETURN(correction.right, row.column_text(2));
  VELMORA_ASSIGN_OR_RETURN(correction.context, row.column_optional_text(3));
  VELMORA_ASSIGN_OR_RETURN(correction.app_bundle_id, row.column_optional_text(4));
  VELMORA_ASSIGN_OR_RETURN(correction.count, row.column_i64(5));
  VELMORA_ASSIGN_OR_RETURN(correction.last_seen_at, row.column_i64(6));
  VELMORA_ASSIGN_OR_RETURN(correction.source, row.column_text(7));
  return correction;
}

// Prepares the statement, binds the values in the order given to ?1, ?2 and so on, and turns each
// result row into a CorrectionRow.
template <typename... Values>
Result<std::vector<CorrectionRow>> list_corrections(LearningDb& db, std::string_view sql,
                                                    const Values&... values) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::vector<CorrectionRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(sql));
    VELMORA_TRY(statement.bind_all(values...));
    return statement.collect(read_correction);
  });
}

}  // namespace

// Returns the pair's new count, for example 3 when the pair had been recorded twice before, or 0
// when a tombstone blocks it.
Result<std::int64_t> record_correction(LearningDb& db, std::int64_t transcription_id,
                                       const std::string& wrong, const std::string& right,
                                       const std::optional<std::string>& context,
                                       const std::optional<std::string>& app_bundle_id, std::int64_t now,
                                       const std::string& source) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::int64_t> {
    // One write transaction, so a second process cannot learn the same key
    // between the look-up and the insert.
    VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
    {
      // Tombstones store "" for "no app", so an absent app id is compared as "" here.
      VELMORA_ASSIGN_OR_RETURN(
          auto tombstones,
          connection.query_row("SELECT COUNT(*) FROM correction_tombstones\n"
                               "                 WHERE wrong = ?1 AND right = ?2 AND app_bundle_id = ?3",
                               wrong, right, app_bundle_id.value_or("")));
      VELMORA_ASSIGN_OR_RETURN(const auto blocked, tombstones.column_i64(0));
      // A deleted pair is not relearned: nothing is written and 0 is returned.
      if (blocked > 0) return std::int64_t{0};
    }

    std::optional<std::pair<std::int64_t, std::int64_t>> existing;  // id, count
    {
      // COALESCE makes a NULL app id and "" the same key, so a correction without an app matches
      // an earlier one stored either way.
      VELMORA_ASSIGN_OR_RETURN(auto lookup,
                               connection.prepare("SELECT id, count FROM corrections\n"
                                                  "                 WHERE wrong = ?1 AND right = ?2\n"
                                                  "                   AND COALESCE(app_bundle_id, '') = "
                                                  "COALESCE(?3, '')"));
      VELMORA_TRY(lookup.bind_all(wrong, right, app_bundle_id));
      VELMORA_ASSIGN_OR_RETURN(const bool found, lookup.step());
      if (found) {
        VELMORA_ASSIGN_OR_RETURN(const auto id, lookup.column_i64(0));
        VELMORA_ASSIGN_OR_RETURN(const auto count, lookup.column_i64(1));
        existing.emplace(id, count);
      }
    }

    // A new row starts at count 1; the INSERT writes the literal 1 to match.
    std::int64_t count = 1;
    if (existing) {
      count = existing->second + 1;
      // Only count and last_seen_at change. The row keeps its first transcription_id, context and
      // source.
      VELMORA_TRY(connection.execute("UPDATE corrections SET count = ?1, last_seen_at = ?2 WHERE id = ?3",
                                     count, now, existing->first));
    } else {
      VELMORA_TRY(
          connection.execute("INSERT INTO corrections\n"
                             "                       (transcription_id, wrong, right, context, "
                             "app_bundle_id, count, last_seen_at, "
                             "source)\n"
                             "                     VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7)",
                             transcription_id, wrong, right, context, app_bundle_id, now, source));
    }
    // Any error above returns before this point, so the write is committed only once it has fully
    // succeeded.
    VELMORA_TRY(transaction.commit());
    return count;
  });
}

Result<std::vector<CorrectionRow>> corrections_for_app(LearningDb& db, const std::string& app_bundle_id,
                                                       std::int64_t limit) {
  return list_corrections(db, kCorrectionsForApp, app_bundle_id, limit);
}

Result<std::vector<CorrectionRow>> top_corrections(LearningDb& db, std::int64_t limit) {
  return list_corrections(db, kTopCorrections, limit);
}

// Reads the key first because the tombstone needs wrong, right and the app. An id that does not
// exist counts as success.
Result<void> delete_correction(LearningDb& db, std::int64_t id, std::int64_t now) {
  return db.with_connection([&](sql::Connection& connection) -> Result<void> {
    VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
    std::string wrong, right;
    std::optional<std::string> app_bundle_id;
    {
      VELMORA_ASSIGN_OR_RETURN(
          auto read, connection.prepare("SELECT wrong, right, app_bundle_id FROM corrections WHERE id = ?1"));
      VELMORA_TRY(read.bind_all(id));
      VELMORA_ASSIGN_OR_RETURN(const bool found, read.step());
      if (!found) return success();
      VELMORA_ASSIGN_OR_RETURN(wrong, read.column_text(0));
      VELMORA_ASSIGN_OR_RETURN(right, read.column_text(1));
      VELMORA_ASSIGN_OR_RETURN(app_bundle_id, read.column_optional_text(2));
    }
    // OR IGNORE turns a conflicting insert into a no-op rather than an error, and a NULL app is
    // stored as "" to match the look-up in record_correction.
    const auto write_tombstone = [&] {
      return connection.execute(
          "INSERT OR IGNORE INTO correction_tombstones\n"
          "               (wrong, right, app_bundle_id, created_at)\n"
          "             VALUES (?1, ?2, ?3, ?4)",
          wrong, right, app_bundle_id.value_or(""), now);
    };
    // The tombstone write and the row delete are handed over as callables that run on this
    // connection, with this transaction passed along.
    return sql::delete_keeping_tombstone(connection, transaction, write_tombstone, [&] {
      return connection.execute("DELETE FROM corrections WHERE id = ?1", id);
    });
  });
}

// The keys keep this order, and an absent context or app becomes JSON null rather than being left
// out.
OrderedJson page_json(const CorrectionRow& row) {
  OrderedJson json = OrderedJson::object();
  json["id"] = row.id;
  json["wrong"] = row.wrong;
  json["right"] = row.right;
  json["context"] = row.context ? OrderedJson(*row.context) : OrderedJson(nullptr);
  json["app_bundle_id"] = row.app_bundle_id ? OrderedJson(*row.app_bundle_id) : OrderedJson(nullptr);
  json["count"] = row.count;
  json["last_seen_at"] = row.last_seen_at;
  json["source"] = row.source;
  return json;
}

}  // namespace velmora
