// The learning database: one SQLite connection behind one mutex, opened once
// and shared by reference counting. Every repository operation runs through
// `with_connection`, which holds the mutex for the operation's whole run.
//
// Thread-safety: LearningDb may be used from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "db/sqlite.h"

namespace velmora {

class LearningDb {
 public:
  explicit LearningDb(sql::Connection connection) : m_connection(std::move(connection)) {}
  LearningDb(const LearningDb&) = delete;
  LearningDb& operator=(const LearningDb&) = delete;

  // Runs `operation(sql::Connection&)` with the lock held; the lock is released
  // on every way out, failures included. Never call it again from inside.
  template <typename Operation>
  decltype(auto) with_connection(Operation&& operation) {
    std::lock_guard lock(m_mutex);
    return std::forward<Operation>(operation)(m_connection);
  }

 private:
  std::mutex m_mutex;
  sql::Connection m_connection;
};

inline constexpr int kLearningSchemaVersion = 6;

struct Migration {
  int version;
  std::string_view sql;  // one or more statements separated by semicolons
};

// The six migrations in ascending order of version.
std::span<const Migration> learning_db_migrations();

// Opens `path` (":memory:" for a private in-memory database), configures the
// connection and brings the schema to the current version.
Result<std::shared_ptr<LearningDb>> open_db(const std::string& path);

// Creates the data folder when missing, then opens velmora.sqlite in it.
Result<std::shared_ptr<LearningDb>> open_learning_db(const std::filesystem::path& data_dir);

// Applies every migration above the file's version, each in its own
// transaction, printing "[velmora] DB migrated to v{}" after each commit.
Result<void> migrate(LearningDb& db);

}  // namespace velmora
