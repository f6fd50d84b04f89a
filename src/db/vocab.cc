/*
 * Keeps learned vocabulary terms in the vocabulary table and the tombstones of forgotten terms in
 * vocabulary_tombstones. The three list functions share one SELECT shape through list_terms and
 * read_term and differ only in their WHERE filter. The upsert checks for a tombstone and writes
 * within one BEGIN IMMEDIATE transaction. The delete reads the term by id, then hands a tombstone
 * write and the row delete to sql::delete_keeping_tombstone within its own transaction.
 */
#include "db/vocab.h"

namespace velmora {

namespace {

// Columns are read by position, matching the SELECT list shared by every query passed to
// list_terms.
Result<VocabularyRow> read_term(const sql::Statement& row) {
  VocabularyRow term;
  VELMORA_ASSIGN_OR_RETURN(term.id, row.column_i64(0));
  VELMORA_ASSIGN_OR_RETURN(term.term, row.column_text(1));
  VELMORA_ASSIGN_OR_RETURN(term.weight, row.column_f64(2));
  VELMORA_ASSIGN_OR_RETURN(term.source, row.column_text(3));
  VELMORA_ASSIGN_OR_RETURN(term.app_bundle_id, row.column_optional_text(4));
  VELMORA_ASSIGN_OR_RETURN(term.created_at, row.column_i64(5));
  return term;
}

// Prepares the given SQL, binds the values in order as ?1, ?2 and so on, and collects every row;
// any prepare, bind or read failure becomes the result.
template <typename... Values>
Result<std::vector<VocabularyRow>> list_terms(LearningDb& db, std::string_view sql, const Values&... values) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::vector<VocabularyRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement, connection.prepare(sql));
    VELMORA_TRY(statement.bind_all(values...));
    return statement.collect(read_term);
  });
}

}  // namespace

Result<void> upsert_vocabulary_term(LearningDb& db, const std::string& term, double weight,
                                    const std::string& source,
                                    const std::optional<std::string>& app_bundle_id, std::int64_t now) {
  return db.with_connection([&](sql::Connection& connection) -> Result<void> {
    // One write transaction, so a second process cannot forget the term
    // between the check and the upsert.
    VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
    {
      VELMORA_ASSIGN_OR_RETURN(
          auto tombstones,
          connection.query_row("SELECT COUNT(*) FROM vocabulary_tombstones WHERE term = ?1", term));
      VELMORA_ASSIGN_OR_RETURN(const auto blocked, tombstones.column_i64(0));
      // A tombstoned term returns success before any write, so nothing is stored for it.
      if (blocked > 0) return success();
    }
    // On a conflict on term, the weight only rises, a stored application is kept and only fills a
    // NULL one, the source stays the stored one, and created_at is left unchanged. For example,
    // with a stored weight of 2.0 and no app, a new weight of 1.5 for an app leaves the weight at
    // 2.0 and adds the app.
    VELMORA_TRY(connection.execute(
        "INSERT INTO vocabulary (term, weight, source, app_bundle_id, created_at)\n"
        "             VALUES (?1, ?2, ?3, ?4, ?5)\n"
        "             ON CONFLICT(term) DO UPDATE SET\n"
        "               weight = MAX(vocabulary.weight, excluded.weight),\n"
        "               app_bundle_id = COALESCE(vocabulary.app_bundle_id, excluded.app_bundle_id),\n"
        "               source = vocabulary.source",
        term, weight, source, app_bundle_id, now));
    // Nothing is committed until here; a failing commit is returned as the call's error.
    return transaction.commit();
  });
}

// Only terms tied to this application; global terms with a NULL bundle id are not included.
Result<std::vector<VocabularyRow>> vocabulary_for_app(LearningDb& db, const std::string& app_bundle_id,
                                                      std::int64_t limit) {
  return list_terms(db,
                    "SELECT id, term, weight, source, app_bundle_id, created_at\n"
                    "                 FROM vocabulary\n"
                    "                 WHERE app_bundle_id = ?1\n"
                    "                 ORDER BY weight DESC, term ASC\n"
                    "                 LIMIT ?2",
                    app_bundle_id, limit);
}

Result<std::vector<VocabularyRow>> global_vocabulary(LearningDb& db, std::int64_t limit) {
  return list_terms(db,
                    "SELECT id, term, weight, source, app_bundle_id, created_at\n"
                    "                 FROM vocabulary\n"
                    "                 WHERE app_bundle_id IS NULL\n"
                    "                 ORDER BY weight DESC, term ASC\n"
                    "                 LIMIT ?1",
                    limit);
}

// Every term, whatever its application, ranked by the same order.
Result<std::vector<VocabularyRow>> top_vocabulary(LearningDb& db, std::int64_t limit) {
  return list_terms(db,
                    "SELECT id, term, weight, source, app_bundle_id, created_at\n"
                    "                 FROM vocabulary\n"
                    "                 ORDER BY weight DESC, term ASC\n"
                    "                 LIMIT ?1",
                    limit);
}

Result<void> delete_vocabulary_term(LearningDb& db, std::int64_t id, std::int64_t now) {
  return db.with_connection([&](sql::Connection& connection) -> Result<void> {
    // The term lookup and the tombstone write share one write transaction, so the term that is
    // tombstoned is the one this id held.
    VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
    std::string term;
    {
      VELMORA_ASSIGN_OR_RETURN(auto read, connection.prepare("SELECT term FROM vocabulary WHERE id = ?1"));
      VELMORA_TRY(read.bind_all(id));
      VELMORA_ASSIGN_OR_RETURN(const bool found, read.step());
      // An unknown id ends the call with success and writes nothing.
      if (!found) return success();
      VELMORA_ASSIGN_OR_RETURN(term, read.column_text(0));
    }
    // With OR IGNORE, a tombstone row that would break a table constraint is skipped instead of
    // failing the delete.
    const auto write_tombstone = [&] {
      return connection.execute(
          "INSERT OR IGNORE INTO vocabulary_tombstones (term, created_at) VALUES (?1, ?2)", term, now);
    };
    return sql::delete_keeping_tombstone(connection, transaction, write_tombstone, [&] {
      return connection.execute("DELETE FROM vocabulary WHERE id = ?1", id);
    });
  });
}

OrderedJson page_json(const VocabularyRow& row) {
  OrderedJson json = OrderedJson::object();
  json["id"] = row.id;
  json["term"] = row.term;
  json["weight"] = row.weight;
  json["source"] = row.source;
  // A global term gets JSON null here, so the key is always present.
  json["app_bundle_id"] = row.app_bundle_id ? OrderedJson(*row.app_bundle_id) : OrderedJson(nullptr);
  json["created_at"] = row.created_at;
  return json;
}

}  // namespace velmora
