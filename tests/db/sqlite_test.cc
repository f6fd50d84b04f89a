// The kinds of SQLite's failures, from real failures on a real file.
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "db_fixture.h"

namespace velmora {
namespace {

using testing::TempDir;

// Opens or creates the file at the given path and records a failed open as a test failure that
// carries the library's message.
sql::Connection open_file(const std::filesystem::path& file) {
  auto connection = sql::Connection::open_or_create(file.string());
  EXPECT_TRUE(connection) << connection.error();
  return std::move(connection).value();
}

TEST(SqliteErrors, KindsOfRealFailures) {
  TempDir dir;
  sql::Connection db = open_file(dir.path() / "kinds.sqlite");
  // Each constraint kind gets its own column: id for the primary key, name for NOT NULL and
  // UNIQUE, and n for CHECK. The seeded row with id 1 and name 'a' makes the first two cases
  // collide with it.
  ASSERT_TRUE(db.execute_batch(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, n INTEGER CHECK (n >= 0));"
      "INSERT INTO t (id, name, n) VALUES (1, 'a', 1);"));
  const struct {
    std::string_view sql;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {"INSERT INTO t (name, n) VALUES ('a', 2)", "UNIQUE constraint failed: t.name", ErrorKind::Conflict},
      {"INSERT INTO t (id, name, n) VALUES (1, 'b', 2)", "UNIQUE constraint failed: t.id",
       ErrorKind::Conflict},
      {"INSERT INTO t (name, n) VALUES (NULL, 2)", "NOT NULL constraint failed: t.name", ErrorKind::Invalid},
      {"INSERT INTO t (name, n) VALUES ('c', -1)", "CHECK constraint failed: n >= 0", ErrorKind::Invalid},
      {"SELEKT 1", "near \"SELEKT\": syntax error", ErrorKind::Internal},
  };
  // Each statement must fail, and both the library's own message and the kind derived from it are
  // checked. A case that unexpectedly succeeds stops the loop at the ASSERT.
  for (const auto& c : cases) {
    const auto done = db.execute(c.sql);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error(), c.message);
    EXPECT_EQ(done.error_kind(), c.kind) << c.sql;
  }
}

TEST(SqliteErrors, ABusyDatabaseIsUnavailable) {
  TempDir dir;
  const auto file = dir.path() / "busy.sqlite";
  sql::Connection holder = open_file(file);
  ASSERT_TRUE(holder.execute("CREATE TABLE t (x)"));
  // BEGIN IMMEDIATE takes the write lock and holds it open, so the second connection's insert must
  // come back with a locked error.
  ASSERT_TRUE(holder.execute("BEGIN IMMEDIATE"));
  sql::Connection other = open_file(file);
  const auto written = other.execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "database is locked");
  EXPECT_EQ(written.error_kind(), ErrorKind::Unavailable);
}

TEST(SqliteErrors, AFileThatIsNoDatabaseIsIo) {
  TempDir dir;
  const auto file = dir.path() / "garbage.sqlite";
  // 4096 bytes of 'x' leave the file with no valid header. Opening it still succeeds, and the
  // failure only shows up at the first read.
  std::ofstream(file) << std::string(4096, 'x');
  sql::Connection db = open_file(file);
  const auto read = db.execute("SELECT * FROM sqlite_master");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "file is not a database");
  EXPECT_EQ(read.error_kind(), ErrorKind::Io);

  // Opening without the create flag inside a directory that does not exist fails at open time, and
  // that failure is classed as Io as well.
  const auto opened =
      sql::Connection::open((dir.path() / "missing" / "x.sqlite").string(), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error_kind(), ErrorKind::Io);
}

// Checks the mapping from extended result codes directly, including codes that are hard to provoke
// on a real file, such as a full disk or a failed fsync.
TEST(SqliteErrors, ExtendedCodesByKind) {
  const struct {
    int code;
    ErrorKind kind;
  } cases[] = {
      {SQLITE_CONSTRAINT_UNIQUE, ErrorKind::Conflict},
      {SQLITE_CONSTRAINT_PRIMARYKEY, ErrorKind::Conflict},
      {SQLITE_CONSTRAINT_FOREIGNKEY, ErrorKind::Invalid},
      {SQLITE_TOOBIG, ErrorKind::Invalid},
      {SQLITE_BUSY_SNAPSHOT, ErrorKind::Unavailable},
      {SQLITE_LOCKED, ErrorKind::Unavailable},
      {SQLITE_IOERR_FSYNC, ErrorKind::Io},
      {SQLITE_FULL, ErrorKind::Io},
      {SQLITE_READONLY_DBMOVED, ErrorKind::Io},
      {SQLITE_NOMEM, ErrorKind::Internal},
      {SQLITE_MISUSE, ErrorKind::Internal},
  };
  for (const auto& c : cases) EXPECT_EQ(sql::error_kind_of(c.code), c.kind) << c.code;
}

}  // namespace
}  // namespace velmora
