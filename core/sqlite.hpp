#pragma once
// A thin RAII layer over SQLite's C API: one connection, its prepared statements, positional
// parameters, typed column reads and a transaction guard. Every failure is a DbError; callers
// turn it into the text a command answers with db_error_text().
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/db_error.hpp"
#include "core/result.hpp"

namespace orv {

template <class T>
using DbResult = Result<T, DbError>;

using DbStatus = DbResult<Unit>;
inline DbStatus db_ok() { return Unit{}; }

// The text a command answers for a database failure.
inline Err db_fail(const DbError& e) { return fail(db_error_text(e)); }
template <class T>
Result<T> to_result(DbResult<T> r) {
  if (!r) return db_fail(r.error());
  return std::move(r).value();
}

DbError sqlite_error(sqlite3* db, int rc);
DbError other_db_error(std::string message);

// Null, Integer, Real, Text or Blob: the names the column-type error uses.
const char* sqlite_type_name(int type);

class Stmt;
class Db;

// How long a connection waits in all for another connection's lock.
inline constexpr int kLockWaitMs = 5000;
// Every connection retries a lock each millisecond, so a lock let go for a moment is taken at
// once. Each retry of a foreground connection (a command) is counted here: background work
// watches the count and gives way to them.
std::uint64_t lock_waits();
// Foreground connections asleep between two retries right now.
int lock_waiters_asleep();
// This connection's retries are not counted: it is the background work itself.
void wait_in_background(Db& db);

class Db {
 public:
  // Opens with the given SQLITE_OPEN_* flags; every connection waits up to 5000 ms for another's
  // lock (wait_for_lock) and gets extended result codes.
  static DbResult<Db> open(const std::string& path, int flags);

  Db() = default;
  Db(Db&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* handle() const { return h_; }
  // Runs a batch of statements with no parameters; rows they yield are discarded.
  DbStatus exec(const char* sql);
  DbResult<Stmt> prepare(std::string_view sql);
  std::int64_t changes() const { return sqlite3_changes64(h_); }

  // Prepares, binds the values by position (1, 2, ...) and steps to the end. A statement that
  // yields a row is an error, as a query was meant.
  template <class... A>
  DbStatus run(std::string_view sql, const A&... args);

 private:
  sqlite3* h_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(std::exchange(o.s_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  DbStatus bind(int index, std::string_view v);
  DbStatus bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  DbStatus bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  DbStatus bind(int index, std::int64_t v);
  DbStatus bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  DbStatus bind(int index, double v);
  DbStatus bind(int index, std::nullptr_t);
  template <class T>
  DbStatus bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, nullptr);
    return bind(index, *v);
  }
  template <class... A>
  DbStatus bind_all(const A&... args) {
    int index = 0;
    DbStatus status = db_ok();
    ((status ? (status = bind(++index, args), 0) : 0), ...);
    return status;
  }

  // true: a row is ready; false: the statement is done.
  DbResult<bool> step();
  // Steps to the end; a row is the "did you mean to call query" error.
  DbStatus run();
  // Steps to the first row; no row is the no-rows error.
  DbStatus first_row();

  int column_type(int i) const { return sqlite3_column_type(s_, i); }
  std::string column_name(int i) const;

  // Typed reads of the current row. Null or a value of another storage class is the
  // invalid-column-type error; a 32-bit read of a wider integer is the out-of-range error.
  DbResult<std::string> text(int i) const;
  DbResult<std::optional<std::string>> opt_text(int i) const;
  DbResult<std::int64_t> int64(int i) const;
  DbResult<std::optional<std::int64_t>> opt_int64(int i) const;
  DbResult<std::int32_t> int32(int i) const;
  // A real, or an integer converted to one.
  DbResult<double> real(int i) const;

  sqlite3_stmt* handle() const { return s_; }

 private:
  DbError type_error(int i) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
};

// "BEGIN" now; "ROLLBACK" when dropped without a successful commit().
class Transaction {
 public:
  static DbResult<Transaction> begin(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  DbStatus commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

template <class... A>
DbStatus Db::run(std::string_view sql, const A&... args) {
  auto st = prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind_all(args...); !b) return b.error();
  return st->run();
}

}  // namespace orv
