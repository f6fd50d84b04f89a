#include "db/learning_db.h"

#include "base/log.h"
#include "db/stats.h"
#include "settings/file_ops.h"

namespace velmora {

namespace {

constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE transcriptions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_at INTEGER NOT NULL,
  audio_path TEXT,
  raw_text TEXT NOT NULL,
  cleaned_text TEXT NOT NULL,
  final_text TEXT,
  app_bundle_id TEXT,
  app_title TEXT,
  model TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  latency_ms INTEGER NOT NULL,
  source TEXT NOT NULL
);
CREATE TABLE corrections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transcription_id INTEGER NOT NULL REFERENCES transcriptions(id) ON DELETE CASCADE,
  wrong TEXT NOT NULL,
  right TEXT NOT NULL,
  context TEXT,
  app_bundle_id TEXT,
  count INTEGER NOT NULL DEFAULT 1,
  last_seen_at INTEGER NOT NULL
);
CREATE INDEX corrections_wrong_idx ON corrections(wrong);
CREATE INDEX corrections_app_idx ON corrections(app_bundle_id);
CREATE TABLE vocabulary (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  term TEXT NOT NULL UNIQUE,
  weight REAL NOT NULL DEFAULT 1.0,
  source TEXT NOT NULL,
  app_bundle_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX vocabulary_app_idx ON vocabulary(app_bundle_id);
CREATE TABLE app_profiles (
  bundle_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  prompt_template TEXT,
  postprocess_mode TEXT NOT NULL DEFAULT 'default',
  preferred_model TEXT,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE snippets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  trigger TEXT NOT NULL UNIQUE,
  expansion TEXT NOT NULL,
  is_dynamic INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE app_profiles ADD COLUMN auto_apply_replacements INTEGER NOT NULL DEFAULT 1;
CREATE TABLE correction_tombstones (
  wrong TEXT NOT NULL,
  right TEXT NOT NULL,
  app_bundle_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (wrong, right, app_bundle_id)
);
CREATE TABLE vocabulary_tombstones (
  term TEXT NOT NULL PRIMARY KEY,
  created_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kMigration3 = R"sql(
ALTER TABLE app_profiles ADD COLUMN code_case TEXT NOT NULL DEFAULT 'snake';
)sql";

// created_at is strftime's text; the column's INTEGER affinity stores it as an
// integer.
constexpr std::string_view kMigration4 = R"sql(
INSERT OR IGNORE INTO snippets (trigger, expansion, is_dynamic, created_at) VALUES
  ('insert date', '{{date}}', 1, strftime('%s', 'now')),
  ('insert time', '{{time}}', 1, strftime('%s', 'now')),
  ('insert email signature', 'Best,' || char(10) || '[your name]', 0, strftime('%s', 'now')),
  ('insert standup template', 'Yesterday: ' || char(10) || 'Today: ' || char(10) || 'Blockers: ', 0,
   strftime('%s', 'now'));
)sql";

constexpr std::string_view kMigration5 = R"sql(
ALTER TABLE corrections ADD COLUMN source TEXT NOT NULL DEFAULT 'manual';
)sql";

constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE app_profiles ADD COLUMN phonetic_match INTEGER NOT NULL DEFAULT 1;
)sql";

constexpr Migration kMigrations[] = {
    {1, kMigration1}, {2, kMigration2}, {3, kMigration3},
    {4, kMigration4}, {5, kMigration5}, {6, kMigration6},
};

// Indexes beyond the migrations' own, made at each open when missing (no
// schema version of their own, so files stay what the migrations make them).
// Each serves a list's WHERE and ORDER BY, read backwards for the DESC order
// (the rowid that ends each entry gives `id DESC`), so that the LIMIT ends the
// scan instead of a sort of every matching row. The per-application list of
// corrections, read at every dictation, also finds all its columns in its
// index and never visits the table.
constexpr std::string_view kListIndexes = R"sql(
CREATE INDEX IF NOT EXISTS corrections_app_rank_idx
  ON corrections(app_bundle_id, count, last_seen_at, id, wrong, right, context, source);
CREATE INDEX IF NOT EXISTS corrections_rank_idx ON corrections(count, last_seen_at);
CREATE INDEX IF NOT EXISTS vocabulary_app_rank_idx ON vocabulary(app_bundle_id, weight DESC, term);
CREATE INDEX IF NOT EXISTS vocabulary_rank_idx ON vocabulary(weight DESC, term);
)sql";

Result<std::int64_t> read_user_version(sql::Connection& connection) {
  VELMORA_ASSIGN_OR_RETURN(auto row, connection.query_row("PRAGMA user_version"));
  return row.column_i64(0);
}

std::optional<DbWriteProblem> find_write_problem(const sql::Connection& connection, std::int64_t version) {
  if (connection.read_only())
    return DbWriteProblem{DbWriteProblem::Kind::ReadOnly, "the database file is read-only"};
  if (version > kLearningSchemaVersion)
    return DbWriteProblem{
        DbWriteProblem::Kind::NewerSchema,
        fmt::format("the database was written by a newer version of velmora (schema version {}, "
                    "this version knows {})",
                    version, kLearningSchemaVersion)};
  return std::nullopt;
}

Result<void> apply_migration(sql::Connection& connection, const Migration& migration) {
  VELMORA_ASSIGN_OR_RETURN(auto transaction, sql::Transaction::begin(connection, "BEGIN DEFERRED"));
  VELMORA_TRY(connection.execute_batch(migration.sql));
  // The version is a number of our own, not outside input.
  VELMORA_TRY(connection.execute(fmt::format("PRAGMA user_version={}", migration.version)));
  return transaction.commit();
}

}  // namespace

std::span<const Migration> learning_db_migrations() { return kMigrations; }

Result<void> migrate(LearningDb& db) {
  return db.with_connection([](sql::Connection& connection) -> Result<void> {
    VELMORA_ASSIGN_OR_RETURN(const auto current, read_user_version(connection));
    for (const auto& migration : kMigrations) {
      if (current >= migration.version) continue;
      VELMORA_TRY(apply_migration(connection, migration));
      log_info("DB migrated to v{}", migration.version);
    }
    return success();
  });
}

namespace {

// open_db, with the problem of a stand-in given rather than found.
Result<std::shared_ptr<LearningDb>> open_db_as(const std::string& path,
                                               std::optional<DbWriteProblem> stand_in) {
  VELMORA_ASSIGN_OR_RETURN(auto connection, sql::Connection::open_or_create(path));
  VELMORA_TRY(connection.set_busy_timeout(5000));
  // The mode now in force is ignored: an in-memory database keeps its own, and
  // a file that can only be read keeps the one it has (so its refusal is no
  // error, and this check is by hand).
  if (auto wal = connection.execute("PRAGMA journal_mode='WAL'"); !wal && !connection.read_only())
    return std::move(wal).take_error();
  VELMORA_TRY(connection.execute("PRAGMA foreign_keys='ON'"));
  // A page cache that keeps the lists' indexes in memory. No memory-mapped
  // reads: a read error would end the process (SIGBUS) instead of failing the
  // statement with SQLite's message.
  VELMORA_TRY(connection.execute("PRAGMA cache_size=-16384"));
  VELMORA_TRY(define_stats_functions(connection));
  VELMORA_ASSIGN_OR_RETURN(const auto found_version, read_user_version(connection));
  const auto found = find_write_problem(connection, found_version);

  auto db = std::make_shared<LearningDb>(std::move(connection), stand_in ? std::move(stand_in) : found);
  VELMORA_TRY(migrate(*db));
  if (found) {
    log_warn(kLevelNamed, "learning DB at {:?}: {}. New history and learning may not be saved this session.",
             path, found->cause);
  } else {
    // Only slower lists and statistics: the file stays usable.
    if (auto indexed = db->with_connection([](sql::Connection& c) { return c.execute_batch(kListIndexes); });
        !indexed)
      log_warn("Could not index the learning DB's lists: {}", indexed.error());
    if (auto kept = db->with_connection(keep_usage_counts); !kept)
      log_warn("Could not keep the learning DB's usage counts: {}", kept.error());
  }
  return db;
}

}  // namespace

Result<std::shared_ptr<LearningDb>> open_db(const std::string& path) {
  return open_db_as(path, std::nullopt);
}

Result<std::shared_ptr<LearningDb>> open_memory_stand_in(std::string why) {
  return open_db_as(":memory:", DbWriteProblem{DbWriteProblem::Kind::InMemory, std::move(why)});
}

Result<std::shared_ptr<LearningDb>> open_learning_db(const std::filesystem::path& data_dir) {
  VELMORA_TRY(create_private_folder(data_dir));
  const auto file = data_dir / "velmora.sqlite";
  // Created here with its final mode, before SQLite writes a byte, because
  // SQLite would create it 0644 and gives the -wal and -shm files the mode of
  // the main file. A failure is left to SQLite's open to report.
  (void)create_private_file(file);
  return open_db(file.string());
}

}  // namespace velmora
