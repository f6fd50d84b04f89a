// A small RAII layer over SQLite's C API: one connection, prepared statements
// with bound parameters (values are never spliced into SQL text) and column
// reads that refuse a stored value of an unexpected type.
//
// Failures that SQLite reports carry SQLite's own message for the connection,
// unchanged, and the kind its extended result code names. Neither class is
// thread-safe: LearningDb serialises all use.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace velmora::sql {

class Connection;

// The kind of failure an extended result code of SQLite names: a clash with
// a unique key or primary key is a conflict, another refused constraint or
// value invalid, a busy or locked database unavailable, a failing or
// unreadable file io.
ErrorKind error_kind_of(int extended_code);

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1, ?2, ... in order. Integers (bool as 0 or 1), doubles, texts,
  // optional texts (NULL when empty) and std::nullopt are accepted.
  template <typename... Values>
  Result<void> bind_all(const Values&... values) {
    if constexpr (sizeof...(Values) == 0) {
      return success();
    } else {
      int index = 0;
      Result<void> outcome;
      auto bind_next = [&](const auto& value) {
        outcome = bind_one(++index, value);
        return outcome.ok();
      };
      (void)(bind_next(values) && ...);
      return outcome;
    }
  }

  // true when a row is ready to read, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Result<void> run();

  // Steps through every row, turning each into a value with
  // `read_row(const Statement&) -> Result<Row>`; the first failure fails all.
  template <typename ReadRow,
            typename Row = typename ResultValue<std::invoke_result_t<ReadRow&, const Statement&>>::type>
  Result<std::vector<Row>> collect(ReadRow read_row) {
    std::vector<Row> rows;
    for (;;) {
      VELMORA_ASSIGN_OR_RETURN(const bool has_row, step());
      if (!has_row) return rows;
      VELMORA_ASSIGN_OR_RETURN(auto row, read_row(*this));
      rows.push_back(std::move(row));
    }
  }

  // Strict column reads of the current row. NULL is accepted only by the
  // optional forms; a double column accepts INTEGER values too.
  Result<std::int64_t> column_i64(int column) const;
  Result<bool> column_bool(int column) const;  // INTEGER, non-zero is true
  Result<double> column_f64(int column) const;
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;
  Result<std::optional<std::int64_t>> column_optional_i64(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* statement) : m_db(db), m_statement(statement) {}

  Result<void> bind_i64(int index, std::int64_t value);
  Result<void> bind_f64(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_null(int index);

  template <typename T>
  Result<void> bind_one(int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return bind_i64(index, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T>) {
      return bind_i64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      return bind_f64(index, static_cast<double>(value));
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
      return bind_null(index);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return value ? bind_text(index, *value) : bind_null(index);
    } else {
      return bind_text(index, std::string_view(value));
    }
  }

  Error type_error(int column, std::string_view expected) const;

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_statement = nullptr;
};

class Connection {
 public:
  // Opens `path` with SQLite's open flags; the connection is closed again when
  // opening fails.
  static Result<Connection> open(const std::string& path, int flags);
  // Opens `path` (a file name or a file: URI) for reading and writing, creating
  // it when missing, for use from one thread at a time.
  static Result<Connection> open_or_create(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares exactly one statement.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs one statement to its end.
  template <typename... Values>
  Result<void> execute(std::string_view sql, const Values&... values) {
    VELMORA_ASSIGN_OR_RETURN(auto statement, prepare(sql));
    VELMORA_TRY(statement.bind_all(values...));
    return statement.run();
  }

  // Prepares and binds one statement and steps to its first row, which must
  // exist.
  template <typename... Values>
  Result<Statement> query_row(std::string_view sql, const Values&... values) {
    VELMORA_ASSIGN_OR_RETURN(auto statement, prepare(sql));
    VELMORA_TRY(statement.bind_all(values...));
    VELMORA_ASSIGN_OR_RETURN(auto has_row, statement.step());
    if (!has_row) return fail("the query returned no row");
    return statement;
  }

  // Runs every statement of a batch once, in text order; rows are ignored.
  Result<void> execute_batch(std::string_view sql);

  Result<void> set_busy_timeout(int milliseconds);

  // Registers `name(text) -> integer`, a deterministic SQL function over the
  // UTF-8 text of its argument (NULL gives NULL).
  using TextToInteger = std::int64_t (*)(std::string_view);
  Result<void> define_function(const char* name, TextToInteger function);
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;
  // True when SQLite opened the main database read-only (asked to, or the file
  // could not be opened for writing).
  bool read_only() const;
  // SQLite's message for the most recent failure on this connection.
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : m_db(db) {}
  Error last_error() const;

  sqlite3* m_db = nullptr;
};

// BEGIN ... COMMIT on a connection; rolled back when it ends uncommitted.
class Transaction {
 public:
  // `begin_sql` is "BEGIN IMMEDIATE", "BEGIN DEFERRED" or "BEGIN".
  static Result<Transaction> begin(Connection& connection, std::string_view begin_sql);

  Transaction(Transaction&& other) noexcept : m_connection(std::exchange(other.m_connection, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  Result<void> commit();
  // Rolls back when still inside the transaction; a failing rollback is ignored.
  void rollback();

 private:
  explicit Transaction(Connection& connection) : m_connection(&connection) {}
  Connection* m_connection;
};

// Inside `transaction`: writes a tombstone, deletes the row and commits both.
// The tombstone stays even when the delete fails: after a full disk or an I/O
// error SQLite rolls the whole transaction back, the tombstone with it, and it
// is then written again on its own. The delete's own error is returned.
Result<void> delete_keeping_tombstone(Connection& connection, Transaction& transaction,
                                      const std::function<Result<void>()>& write_tombstone,
                                      const std::function<Result<void>()>& delete_row);

}  // namespace velmora::sql
