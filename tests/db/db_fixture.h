// Real SQLite files in a private temp folder for the database tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "db/learning_db.h"

namespace velmora::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-db-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// Every log line written while it lives.
class LogLines {
 public:
  LogLines()
      : m_capture([this](LogStream stream, std::string_view line) {
          (stream == LogStream::Out ? out : err).emplace_back(line);
        }) {}
  std::vector<std::string> out, err;

 private:
  ScopedLogCapture m_capture;
};

// Runs SQL directly on the handle's connection, failing the test on error.
inline void exec(LearningDb& db, const std::string& sql) {
  auto done = db.with_connection([&](sql::Connection& connection) { return connection.execute_batch(sql); });
  ASSERT_TRUE(done) << done.error() << "\n" << sql;
}

inline std::int64_t query_i64(LearningDb& db, const std::string& sql) {
  return db.with_connection([&](sql::Connection& connection) -> std::int64_t {
    auto row = connection.query_row(sql);
    if (!row) {
      ADD_FAILURE() << row.error() << "\n" << sql;
      return -1;
    }
    auto value = row->column_i64(0);
    if (!value) {
      ADD_FAILURE() << value.error() << "\n" << sql;
      return -1;
    }
    return *value;
  });
}

// A database file opened (and migrated) in a fresh folder; migration lines are
// kept out of the test output.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines quiet;
    auto opened = open_db((dir.path() / "velmora.sqlite").string());
    ASSERT_TRUE(opened) << opened.error();
    db = std::move(*opened);
  }

  // A history row to hang corrections on; returns its id.
  std::int64_t add_transcription(const std::string& cleaned_text = "text", std::int64_t created_at = 100,
                                 const char* app = nullptr, const char* title = nullptr) {
    return db->with_connection([&](sql::Connection& connection) -> std::int64_t {
      auto inserted = connection.execute(
          "INSERT INTO transcriptions (created_at, raw_text, cleaned_text, app_bundle_id, app_title, model, "
          "duration_ms, latency_ms, source) VALUES (?1, ?2, ?2, ?3, ?4, 'm', 0, 0, 'local')",
          created_at, cleaned_text, app ? std::optional<std::string>(app) : std::nullopt,
          title ? std::optional<std::string>(title) : std::nullopt);
      EXPECT_TRUE(inserted) << inserted.error();
      return connection.last_insert_rowid();
    });
  }

  TempDir dir;
  std::shared_ptr<LearningDb> db;
};

}  // namespace velmora::testing
