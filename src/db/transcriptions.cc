/*
 * Stores finished dictations in the transcriptions table and finds them again. Each public
 * function runs its SQL inside db.with_connection. The insert first turns optional views and the
 * clip path into owned or absent values. The matcher reads the newest candidate rows through
 * recent_rows, decodes each cleaned text to code points, and scores it against the wanted text
 * with similarity_ratio, keeping the best score that reaches the minimum.
 */
#include "db/transcriptions.h"

#include <algorithm>
#include <vector>

#include "base/similarity.h"
#include "base/text.h"

namespace velmora {

namespace {

// Copies a present view into an owned string for binding; an absent one stays absent.
std::optional<std::string> optional_text(const std::optional<std::string_view>& value) {
  return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
}

// An absent path, or one whose native bytes are not valid UTF-8, gives none, so the header's rule
// that such a clip path is stored as NULL rests on this check.
std::optional<std::string> utf8_path(const std::optional<std::filesystem::path>& path) {
  if (!path || !is_valid_utf8(path->native())) return std::nullopt;
  return path->native();
}

// Columns are read by position in the order both queries in recent_rows select them; the first
// failing read fails the row.
Result<TranscriptionRow> read_row(const sql::Statement& row) {
  TranscriptionRow transcription;
  VELMORA_ASSIGN_OR_RETURN(transcription.id, row.column_i64(0));
  VELMORA_ASSIGN_OR_RETURN(transcription.created_at, row.column_i64(1));
  VELMORA_ASSIGN_OR_RETURN(transcription.cleaned_text, row.column_text(2));
  VELMORA_ASSIGN_OR_RETURN(transcription.app_bundle_id, row.column_optional_text(3));
  return transcription;
}

// There are two statements instead of one with an optional filter: with an app, the bundle id is
// bound as ?2 and the limit moves to ?3. Rows come newest id first, so index 0 is the newest
// candidate. A negative limit leaves SQLite's LIMIT unbounded.
Result<std::vector<TranscriptionRow>> recent_rows(sql::Connection& connection,
                                                  const std::optional<std::string>& app, std::int64_t since,
                                                  std::int64_t limit) {
  if (app) {
    VELMORA_ASSIGN_OR_RETURN(auto statement,
                             connection.prepare("SELECT id, created_at, cleaned_text, app_bundle_id\n"
                                                "FROM transcriptions\n"
                                                "WHERE created_at >= ?1 AND app_bundle_id = ?2\n"
                                                "ORDER BY id DESC LIMIT ?3"));
    VELMORA_TRY(statement.bind_all(since, *app, limit));
    return statement.collect(read_row);
  }
  VELMORA_ASSIGN_OR_RETURN(auto statement,
                           connection.prepare("SELECT id, created_at, cleaned_text, app_bundle_id\n"
                                              "FROM transcriptions\n"
                                              "WHERE created_at >= ?1\n"
                                              "ORDER BY id DESC LIMIT ?2"));
  VELMORA_TRY(statement.bind_all(since, limit));
  return statement.collect(read_row);
}

}  // namespace

Result<std::int64_t> insert_transcription(LearningDb& db, const NewTranscription& row) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::int64_t> {
    VELMORA_TRY(
        connection.execute("INSERT INTO transcriptions (created_at, audio_path, raw_text, cleaned_text, "
                           "app_bundle_id, app_title, "
                           "model, duration_ms, latency_ms, source)\n"
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                           row.created_at, utf8_path(row.audio_path), row.raw_text, row.cleaned_text,
                           optional_text(row.app_bundle_id), optional_text(row.app_title), row.model,
                           row.duration_ms, row.latency_ms, row.source));
    // This is read on the same connection inside the same callback as the insert, so it is the id
    // of the row just written.
    return connection.last_insert_rowid();
  });
}

Result<void> set_final_text(LearningDb& db, std::int64_t id, std::string_view final_text) {
  return db.with_connection([&](sql::Connection& connection) {
    // An UPDATE that matches no row succeeds with nothing changed, which is why a missing id is no
    // error.
    return connection.execute("UPDATE transcriptions SET final_text = ?1 WHERE id = ?2", final_text, id);
  });
}

Result<std::optional<TranscriptionRow>> find_matching_transcription(LearningDb& db, std::string_view text,
                                                                    const std::optional<std::string>& app,
                                                                    std::int64_t since, std::int64_t limit,
                                                                    double min_ratio) {
  return db.with_connection([&](sql::Connection& connection) -> Result<std::optional<TranscriptionRow>> {
    VELMORA_ASSIGN_OR_RETURN(auto rows, recent_rows(connection, app, since, limit));
    // Decoding to code points makes the similarity count characters, not UTF-8 bytes.
    const std::u32string wanted = decode_utf8(text);
    std::optional<std::size_t> best;
    double best_score = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const std::u32string candidate = decode_utf8(rows[i].cleaned_text);
      // A row that cannot reach the minimum even if the shorter text were
      // wholly shared is skipped without running the diff.
      const std::size_t shorter = std::min(wanted.size(), candidate.size());
      if (similarity_from_counts(shorter, wanted.size() + candidate.size()) < min_ratio) continue;
      const double score = similarity_ratio(wanted, candidate);
      if (score < min_ratio) continue;
      // Only a strictly higher score replaces the best one, and rows run newest first, so on a tie
      // the newer row stays chosen.
      if (!best || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    // No row reached min_ratio, or there were no rows at all: the result is an empty optional, not
    // an error.
    if (!best) return std::optional<TranscriptionRow>{};
    return std::optional<TranscriptionRow>{std::move(rows[*best])};
  });
}

OrderedJson page_json(const TranscriptionRow& row) {
  OrderedJson json = OrderedJson::object();
  json["id"] = row.id;
  json["created_at"] = row.created_at;
  json["cleaned_text"] = row.cleaned_text;
  // A missing bundle id is written as JSON null rather than left out, so the key is always
  // present.
  json["app_bundle_id"] = row.app_bundle_id ? OrderedJson(*row.app_bundle_id) : OrderedJson(nullptr);
  return json;
}

}  // namespace velmora
