/*
 * Wraps SQLite's C API in owning Statement, Connection and Transaction objects and maps SQLite's
 * result codes to ErrorKind. A Connection opens the file and prepares statements. Each Statement
 * binds parameters, steps through rows and reads columns with strict type checks. A Transaction
 * runs BEGIN and COMMIT on a connection and rolls back when it ends uncommitted. error_of turns
 * each failure SQLite reports into an Error that carries the connection's last message and the
 * kind of its extended code.
 */
#include "db/sqlite.h"

#include <sqlite3.h>

#include <climits>

namespace velmora::sql {

namespace {

// Words for a column's stored type, used by type_error to say what the column held.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real";
    case SQLITE_TEXT:
      return "a text";
    case SQLITE_BLOB:
      return "a blob";
    case SQLITE_NULL:
      return "NULL";
  }
  return "an unknown value";
}

// SQLite's message for the last failure on `db`, with its kind.
Error error_of(sqlite3* db) { return Error{sqlite3_errmsg(db), error_kind_of(sqlite3_extended_errcode(db))}; }

}  // namespace

// The UNIQUE and PRIMARY KEY codes are matched whole first. Every other code is reduced to its
// primary code by its low eight bits, so SQLITE_BUSY_SNAPSHOT counts as busy and
// SQLITE_CONSTRAINT_NOTNULL as invalid.
ErrorKind error_kind_of(int extended_code) {
  switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ErrorKind::Conflict;
    default:
      break;
  }
  switch (extended_code & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return ErrorKind::Invalid;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_INTERRUPT:
      return ErrorKind::Unavailable;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorKind::Io;
    default:
      return ErrorKind::Internal;
  }
}

// --- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_statement(std::exchange(other.m_statement, nullptr)) {}

// The statement held so far is finalised before the other's is taken; finalising a null statement
// does nothing, so a moved-from target needs no special case.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(m_statement);
    m_db = std::exchange(other.m_db, nullptr);
    m_statement = std::exchange(other.m_statement, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(m_statement); }

Result<void> Statement::bind_i64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(m_statement, index, value) != SQLITE_OK) return error_of(m_db);
  return success();
}

Result<void> Statement::bind_f64(int index, double value) {
  if (sqlite3_bind_double(m_statement, index, value) != SQLITE_OK) return error_of(m_db);
  return success();
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLite takes the length as an int, so a longer text is refused here rather than cut short by
  // the cast.
  if (value.size() > static_cast<std::size_t>(INT_MAX))
    return fail(ErrorKind::Invalid, "a text of {} bytes is too long to store", value.size());
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's view may end.
  if (sqlite3_bind_text(m_statement, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return error_of(m_db);
  return success();
}

Result<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(m_statement, index) != SQLITE_OK) return error_of(m_db);
  return success();
}

// Any code other than ROW or DONE, such as BUSY or a constraint failure, becomes an error carrying
// the connection's message.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(m_statement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(m_db);
}

Result<void> Statement::run() {
  for (;;) {
    VELMORA_ASSIGN_OR_RETURN(auto has_row, step());
    if (!has_row) return success();
  }
}

Error Statement::type_error(int column, std::string_view expected) const {
  const char* name = sqlite3_column_name(m_statement, column);
  return fail("column `{}` holds {}, expected {}", name ? name : "?",
              type_name(sqlite3_column_type(m_statement, column)), expected);
}

Result<std::int64_t> Statement::column_i64(int column) const {
  // Nothing is coerced: a TEXT "5", a REAL 5.0 and a NULL all fail here.
  if (sqlite3_column_type(m_statement, column) != SQLITE_INTEGER) return type_error(column, "an integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(m_statement, column));
}

Result<bool> Statement::column_bool(int column) const {
  VELMORA_ASSIGN_OR_RETURN(auto value, column_i64(column));
  return value != 0;
}

Result<double> Statement::column_f64(int column) const {
  const int type = sqlite3_column_type(m_statement, column);
  if (type == SQLITE_FLOAT) return sqlite3_column_double(m_statement, column);
  if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(m_statement, column));
  return type_error(column, "a real");
}

Result<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(m_statement, column) != SQLITE_TEXT) return type_error(column, "a text");
  // The text pointer is taken before the byte count, the order SQLite needs for the count to
  // describe those bytes; the count also keeps any embedded NUL bytes.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
  const int size = sqlite3_column_bytes(m_statement, column);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  // Only NULL gives an empty optional; any other non-text value still fails in column_text.
  if (sqlite3_column_type(m_statement, column) == SQLITE_NULL) return std::optional<std::string>{};
  VELMORA_ASSIGN_OR_RETURN(auto text, column_text(column));
  return std::optional<std::string>{std::move(text)};
}

Result<std::optional<std::int64_t>> Statement::column_optional_i64(int column) const {
  if (sqlite3_column_type(m_statement, column) == SQLITE_NULL) return std::optional<std::int64_t>{};
  VELMORA_ASSIGN_OR_RETURN(auto value, column_i64(column));
  return std::optional<std::int64_t>{value};
}

// --- Connection ------------------------------------------------------------

Result<Connection> Connection::open(const std::string& path, int flags) {
  // c_str() would end the path at the first NUL and open a different file than asked for, so such
  // a path is refused.
  if (path.find('\0') != std::string::npos)
    return fail(ErrorKind::Invalid, "the database path holds a NUL character");
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite may return a handle even when opening fails; its message is read before the handle is
  // closed, and without a handle the text for the result code is used instead.
  if (rc != SQLITE_OK) {
    Error error = db ? error_of(db) : Error{sqlite3_errstr(rc), error_kind_of(rc)};
    sqlite3_close(db);
    return error;
  }
  return Connection(db);
}

Result<Connection> Connection::open_or_create(const std::string& path) {
  // NOMUTEX drops SQLite's locking on the connection, so callers must use it from one thread at a
  // time; EXRESCODE makes the codes SQLite returns extended ones, such as the rc that open passes
  // to error_kind_of.
  return open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                        SQLITE_OPEN_EXRESCODE);
}

Connection::Connection(Connection&& other) noexcept : m_db(std::exchange(other.m_db, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close(m_db);
    m_db = std::exchange(other.m_db, nullptr);
  }
  return *this;
}

// Every statement is finalised before its operation returns, so close never
// finds one still open.
Connection::~Connection() { sqlite3_close(m_db); }

Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement text too long");
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  // Only the first statement in sql is compiled, and any text after it, reported through tail, is
  // ignored; blank text or a lone comment compiles to no statement and fails below.
  if (sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), &statement, &tail) != SQLITE_OK)
    return last_error();
  if (statement == nullptr) return fail("empty statement");
  return Statement(m_db, statement);
}

Result<void> Connection::execute_batch(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("statement text too long");
  const char* next = sql.data();
  const char* end = sql.data() + sql.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    // Each statement is prepared from where the last one ended, run, and finalised when
    // `statement` leaves scope, before the next one is prepared. A failure stops the batch, and
    // the statements already run stay applied unless an enclosing transaction rolls back.
    if (sqlite3_prepare_v2(m_db, next, static_cast<int>(end - next), &raw, &tail) != SQLITE_OK)
      return last_error();
    next = tail;
    if (raw == nullptr) continue;  // only white space or a comment was left
    Statement statement(m_db, raw);
    VELMORA_TRY(statement.run());
  }
  return success();
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(m_db, milliseconds) != SQLITE_OK) return last_error();
  return success();
}

namespace {

void call_text_to_integer(sqlite3_context* context, int, sqlite3_value** arguments) {
  // NULL gives NULL without calling the function. The pointer that define_function registered
  // comes back as user data, and a null text pointer is passed on as empty text.
  if (sqlite3_value_type(arguments[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(arguments[0]));
  const int size = sqlite3_value_bytes(arguments[0]);
  const auto function = reinterpret_cast<Connection::TextToInteger>(sqlite3_user_data(context));
  sqlite3_result_int64(context,
                       function(bytes ? std::string_view(bytes, static_cast<std::size_t>(size)) : ""));
}

}  // namespace

Result<void> Connection::define_function(const char* name, TextToInteger function) {
  // One argument, UTF-8 text. DETERMINISTIC lets SQLite reuse a result for equal input, and
  // INNOCUOUS allows the function in views and triggers when the schema is not trusted.
  if (sqlite3_create_function_v2(m_db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 reinterpret_cast<void*>(function), call_text_to_integer, nullptr, nullptr,
                                 nullptr) != SQLITE_OK)
    return last_error();
  return success();
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_db); }

// SQLite leaves autocommit mode while a BEGIN is open, so 0 means a transaction is in progress,
// including one not started through Transaction.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(m_db) == 0; }

// An unknown database name gives -1, which also reads as false here.
bool Connection::read_only() const { return sqlite3_db_readonly(m_db, "main") == 1; }

std::string Connection::error_message() const { return sqlite3_errmsg(m_db); }

Error Connection::last_error() const { return error_of(m_db); }

// --- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& connection, std::string_view begin_sql) {
  VELMORA_TRY(connection.execute(begin_sql));
  return Transaction(connection);
}

Result<void> Transaction::commit() {
  if (m_connection == nullptr) return fail("the transaction has already ended");
  auto committed = m_connection->execute("COMMIT");
  // A failed COMMIT can leave the transaction open, for example on SQLITE_BUSY, so it is rolled
  // back to get the connection out of it.
  if (!committed) {
    rollback();
    return committed;
  }
  m_connection = nullptr;
  return success();
}

void Transaction::rollback() {
  if (m_connection == nullptr) return;
  // After some errors SQLite has already rolled back by itself, so ROLLBACK is sent only while a
  // transaction is still open.
  if (m_connection->in_transaction()) (void)m_connection->execute("ROLLBACK");
  m_connection = nullptr;
}

Result<void> delete_keeping_tombstone(Connection& connection, Transaction& transaction,
                                      const std::function<Result<void>()>& write_tombstone,
                                      const std::function<Result<void>()>& delete_row) {
  // If the tombstone write fails, the function returns at once and the transaction stays open for
  // its owner's destructor to roll back.
  VELMORA_TRY(write_tombstone());
  auto deleted = delete_row();
  if (deleted) return transaction.commit();
  // in_transaction tells the two outcomes apart: still open means the tombstone survived the
  // failed delete and is committed, while closed means SQLite rolled it back. The results of that
  // commit and of the rewrite are dropped, so only the delete's error reaches the caller.
  if (connection.in_transaction())
    (void)transaction.commit();
  else
    (void)write_tombstone();
  return deleted;
}

}  // namespace velmora::sql
