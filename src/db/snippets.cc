/*
 * Stores and reads text-expansion snippets in the snippets table through LearningDb connections,
 * and converts them to and from the page's JSON. upsert_snippet checks and normalises the trigger
 * before any database work, then picks insert_snippet or update_snippet by the id. Both of those
 * turn a trigger clash into a message that names the trigger. read_snippet depends on the column
 * order of the SELECT in all_snippets.
 */
#include "db/snippets.h"

#include "base/text.h"

namespace velmora {

namespace {

// Reads columns 0 to 4 in the order all_snippets selects them; a NULL or wrongly typed value fails
// the row, and collect then fails the whole list.
Result<SnippetRow> read_snippet(const sql::Statement& row) {
  SnippetRow snippet;
  VELMORA_ASSIGN_OR_RETURN(snippet.id, row.column_i64(0));
  VELMORA_ASSIGN_OR_RETURN(snippet.trigger, row.column_text(1));
  VELMORA_ASSIGN_OR_RETURN(snippet.expansion, row.column_text(2));
  VELMORA_ASSIGN_OR_RETURN(snippet.is_dynamic, row.column_bool(3));
  VELMORA_ASSIGN_OR_RETURN(snippet.created_at, row.column_i64(4));
  return snippet;
}

Result<std::int64_t> insert_snippet(sql::Connection& connection, const std::string& trigger,
                                    const SnippetRow& snippet, std::int64_t now) {
  // A clash on the trigger column comes back as ErrorKind::Conflict, which error_kind_of gives for
  // a UNIQUE violation; any other failure passes through unchanged.
  const auto taken_trigger = [&trigger](Error error) {
    return error.kind == ErrorKind::Conflict ? fail("A snippet with trigger '{}' already exists", trigger)
                                             : std::move(error);
  };
  VELMORA_TRY(connection.execute("INSERT INTO snippets (trigger, expansion, is_dynamic, created_at)\n"
                                 "VALUES (?1, ?2, ?3, ?4)",
                                 trigger, snippet.expansion, snippet.is_dynamic, now),
              taken_trigger);
  // The rowid of the INSERT just run on this same connection, with no other statement in between.
  return connection.last_insert_rowid();
}

Result<std::int64_t> update_snippet(sql::Connection& connection, const std::string& trigger,
                                    const SnippetRow& snippet) {
  // IMMEDIATE takes the write lock before the lookup, so no other writer can claim the trigger
  // between the check and the UPDATE.
  VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  {
    auto other = connection.prepare("SELECT id FROM snippets WHERE trigger = ?1 AND id != ?2");
    if (other && other->bind_all(trigger, snippet.id)) {
      auto found = other->step();
      if (found && *found) return fail("Another snippet already uses the trigger '{}'", trigger);
    }
    // A lookup that fails otherwise lets the update go on: the UNIQUE trigger
    // column still refuses a clash.
  }
  // An id with no stored row updates nothing and the id is still returned; created_at keeps its
  // stored value.
  VELMORA_TRY(
      connection.execute("UPDATE snippets SET trigger = ?1, expansion = ?2, is_dynamic = ?3 WHERE id = ?4",
                         trigger, snippet.expansion, snippet.is_dynamic, snippet.id));
  VELMORA_TRY(transaction.commit());
  return snippet.id;
}

}  // namespace

Result<std::vector<SnippetRow>> all_snippets(LearningDb& db) {
  return db.with_connection([](sql::Connection& connection) -> Result<std::vector<SnippetRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto statement,
                             connection.prepare("SELECT id, trigger, expansion, is_dynamic, created_at\n"
                                                "FROM snippets ORDER BY trigger COLLATE NOCASE ASC"));
    return statement.collect(read_snippet);
  });
}

Result<std::int64_t> upsert_snippet(LearningDb& db, const SnippetRow& snippet, std::int64_t now) {
  // Both checks run before a connection is taken, so a rejected snippet never reaches the
  // database; the expansion is checked as given, without trimming.
  const std::string trigger = to_lower(trim_white_space(snippet.trigger));
  if (trigger.empty()) return fail("Snippet trigger cannot be empty");
  if (snippet.expansion.empty()) return fail("Snippet expansion cannot be empty");
  return db.with_connection([&](sql::Connection& connection) -> Result<std::int64_t> {
    // An id of 0 or below means a new row, and only this path sets created_at, from `now` rather
    // than from the snippet.
    if (snippet.id < 1) return insert_snippet(connection, trigger, snippet, now);
    return update_snippet(connection, trigger, snippet);
  });
}

Result<void> remove_snippet(LearningDb& db, std::int64_t id) {
  return db.with_connection([&](sql::Connection& connection) {
    // Deleting an id that has no row still runs to completion without error.
    return connection.execute("DELETE FROM snippets WHERE id = ?1", id);
  });
}

OrderedJson page_json(const SnippetRow& row) {
  OrderedJson json = OrderedJson::object();
  json["id"] = row.id;
  json["trigger"] = row.trigger;
  json["expansion"] = row.expansion;
  json["is_dynamic"] = row.is_dynamic;
  json["created_at"] = row.created_at;
  return json;
}

Result<SnippetRow> snippet_row_from_page(const Json& value) {
  VELMORA_ASSIGN_OR_RETURN(auto reader, JsonFieldReader::of(value, "struct SnippetRow"));
  SnippetRow snippet;
  // Left out, id and created_at keep the values a fresh SnippetRow starts with, and upsert_snippet
  // then chooses insert or update from that id; the other three fields must be present with the
  // right type, or the whole read fails.
  if (reader.has("id")) {
    VELMORA_ASSIGN_OR_RETURN(snippet.id, reader.i64("id"));
  }
  VELMORA_ASSIGN_OR_RETURN(snippet.trigger, reader.string("trigger"));
  VELMORA_ASSIGN_OR_RETURN(snippet.expansion, reader.string("expansion"));
  VELMORA_ASSIGN_OR_RETURN(snippet.is_dynamic, reader.boolean("is_dynamic"));
  if (reader.has("created_at")) {
    VELMORA_ASSIGN_OR_RETURN(snippet.created_at, reader.i64("created_at"));
  }
  return snippet;
}

}  // namespace velmora
