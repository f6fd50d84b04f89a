// The learning database: one SQLite connection behind one mutex, opened once
// and shared by reference counting. Every repository operation runs through
// `with_connection`, which holds the mutex for the operation's whole run.
//
// Thread-safety: LearningDb may be used from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "db/sqlite.h"

namespace velmora {

// Why rows may not be stored in a database, found when it was opened.
struct DbWriteProblem {
  enum class Kind {
    ReadOnly,     // every write fails
    NewerSchema,  // written by a newer version: used as it is, writes may fail
    InMemory,     // the file could not be opened: a database in memory stands in, gone at exit
  };
  Kind kind;
  // Completes "History is not being saved: {cause}"; for InMemory, why the
  // file could not be opened.
  std::string cause;
};

class LearningDb {
 public:
  explicit LearningDb(sql::Connection connection, std::optional<DbWriteProblem> write_problem = std::nullopt)
      : m_connection(std::move(connection)), m_write_problem(std::move(write_problem)) {}
  LearningDb(const LearningDb&) = delete;
  LearningDb& operator=(const LearningDb&) = delete;

  // Runs `operation(sql::Connection&)` with the lock held; the lock is released
  // on every way out, failures included. Never call it again from inside.
  template <typename Operation>
  decltype(auto) with_connection(Operation&& operation) {
    MutexLock lock(m_mutex);
    return std::forward<Operation>(operation)(m_connection);
  }

  // Set once by open_db and never changed: readable without the lock.
  const std::optional<DbWriteProblem>& write_problem() const { return m_write_problem; }

 private:
  Mutex m_mutex;
  sql::Connection m_connection GUARDED_BY(m_mutex);
  const std::optional<DbWriteProblem> m_write_problem;
};

inline constexpr int kLearningSchemaVersion = 6;

struct Migration {
  int version;
  std::string_view sql;  // one or more statements separated by semicolons
};

// The six migrations in ascending order of version.
std::span<const Migration> learning_db_migrations();

// Opens `path` (":memory:" for a private in-memory database), configures the
// connection and brings the schema to the current version. A file that can
// only be read, or one of a newer schema, is opened all the same: a warning
// line says so and the handle's write_problem() tells why.
Result<std::shared_ptr<LearningDb>> open_db(const std::string& path);

// A private in-memory database, with the same schema and seeds, for a run
// whose file could not be opened (`why`): its write_problem() says InMemory.
Result<std::shared_ptr<LearningDb>> open_memory_stand_in(std::string why);

// Creates the data folder (0700) when missing, then opens velmora.sqlite in
// it, created 0600 (SQLite gives its -wal and -shm files the same mode).
Result<std::shared_ptr<LearningDb>> open_learning_db(const std::filesystem::path& data_dir);

// Applies every migration above the file's version, each in its own
// transaction, printing "[velmora] DB migrated to v{}" after each commit.
Result<void> migrate(LearningDb& db);

}  // namespace velmora
