#include "core/sqlite.hpp"

#include "core/page_watch.hpp"
#include "core/store_damage.hpp"
#include "core/turn_text_function.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace orv {

namespace {

std::atomic<std::uint64_t> g_lock_waits{0};
std::atomic<int> g_waiting{0};

struct Waiter {
  bool counted;
};
constexpr Waiter kForeground{true};
constexpr Waiter kBackground{false};

// A connection is used by one thread, which waits for one lock at a time.
thread_local std::chrono::steady_clock::time_point t_wait_began;

int wait_for_lock(void* ctx, int tries) {
  auto now = std::chrono::steady_clock::now();
  if (tries == 0) t_wait_began = now;
  if (now - t_wait_began >= std::chrono::milliseconds(kLockWaitMs)) return 0;
  const bool counted = static_cast<const Waiter*>(ctx)->counted;
  if (counted) {
    g_lock_waits.fetch_add(1, std::memory_order_relaxed);
    g_waiting.fetch_add(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Awake again: SQLite tries the lock the moment this returns.
  if (counted) g_waiting.fetch_sub(1);
  return 1;
}

}  // namespace

std::uint64_t lock_waits() { return g_lock_waits.load(std::memory_order_relaxed); }
int lock_waiters_asleep() { return g_waiting.load(); }

void wait_in_background(Db& db) {
  sqlite3_busy_handler(db.handle(), wait_for_lock, const_cast<Waiter*>(&kBackground));
}

DbError sqlite_error(sqlite3* db, int rc) {
  const int primary = rc & 0xff;
  // A virtual table's own finding (the search index's contents disagree) is the search's to
  // mend; a page that does not read is the store's.
  if (db && rc != SQLITE_CORRUPT_VTAB && (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)) {
    note_store_damage_met(sqlite3_db_filename(db, "main"));
  }
  DbError e;
  e.kind = DbError::Kind::Sqlite;
  e.extended_code = rc;
  // The connection's message describes the last failure only when it is this one.
  if (db && sqlite3_extended_errcode(db) == rc) {
    const char* msg = sqlite3_errmsg(db);
    if (msg) e.message = msg;
  }
  if (e.message.empty()) e.message = sqlite3_errstr(rc);
  return e;
}

DbError other_db_error(std::string message) {
  DbError e;
  e.kind = DbError::Kind::Other;
  e.message = std::move(message);
  return e;
}

const char* sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

// ---- Db ----

DbResult<Db> Db::open(const std::string& path, int flags) {
  sqlite3* h = nullptr;
  // Through the layer that notes writes, so the day's copy sees what changed under it.
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, page_watch_vfs());
  if (rc != SQLITE_OK) {
    DbError e = sqlite_error(h, h ? sqlite3_extended_errcode(h) : rc);
    sqlite3_close_v2(h);
    return e;
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_handler(h, wait_for_lock, const_cast<Waiter*>(&kForeground));
  if (int added = add_turn_text_function(h); added != SQLITE_OK) {
    DbError e = sqlite_error(h, added);
    sqlite3_close_v2(h);
    return e;
  }
  Db db;
  db.h_ = h;
  return db;
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (h_) sqlite3_close_v2(h_);
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

Db::~Db() {
  // close_v2 defers the close until the last statement is finalized.
  if (h_) sqlite3_close_v2(h_);
}

DbStatus Db::exec(const char* sql) {
  int rc = sqlite3_exec(h_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(h_, sqlite3_extended_errcode(h_));
  return db_ok();
}

DbResult<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(h_, sqlite3_extended_errcode(h_));
  if (!s) return other_db_error("empty statement");
  return Stmt(h_, s);
}

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

namespace {
DbStatus bind_rc(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return db_ok();
}
}  // namespace

DbStatus Stmt::bind(int index, std::string_view v) {
  return bind_rc(db_, sqlite3_bind_text64(s_, index, v.data(), v.size(), SQLITE_TRANSIENT,
                                          SQLITE_UTF8));
}
DbStatus Stmt::bind(int index, std::int64_t v) {
  return bind_rc(db_, sqlite3_bind_int64(s_, index, v));
}
DbStatus Stmt::bind(int index, double v) { return bind_rc(db_, sqlite3_bind_double(s_, index, v)); }
DbStatus Stmt::bind(int index, std::nullptr_t) { return bind_rc(db_, sqlite3_bind_null(s_, index)); }

DbResult<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, sqlite3_extended_errcode(db_));
}

DbStatus Stmt::run() {
  auto r = step();
  if (!r) return r.error();
  if (*r) {
    DbError e;
    e.kind = DbError::Kind::ExecuteReturnedResults;
    return e;
  }
  return db_ok();
}

DbStatus Stmt::first_row() {
  auto r = step();
  if (!r) return r.error();
  if (!*r) {
    DbError e;
    e.kind = DbError::Kind::NoRows;
    return e;
  }
  return db_ok();
}

std::string Stmt::column_name(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}

DbError Stmt::type_error(int i) const {
  DbError e;
  e.kind = DbError::Kind::InvalidColumnType;
  e.column_index = i;
  e.column_name = column_name(i);
  e.stored_type = sqlite_type_name(column_type(i));
  return e;
}

DbResult<std::string> Stmt::text(int i) const {
  if (column_type(i) != SQLITE_TEXT) return type_error(i);
  const unsigned char* p = sqlite3_column_text(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  return std::string(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")),
                     static_cast<std::size_t>(n));
}

DbResult<std::optional<std::string>> Stmt::opt_text(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(i);
  if (!t) return t.error();
  return std::optional<std::string>(std::move(t).value());
}

DbResult<std::int64_t> Stmt::int64(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return type_error(i);
  return static_cast<std::int64_t>(sqlite3_column_int64(s_, i));
}

DbResult<std::optional<std::int64_t>> Stmt::opt_int64(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = int64(i);
  if (!v) return v.error();
  return std::optional<std::int64_t>(*v);
}

DbResult<std::int32_t> Stmt::int32(int i) const {
  auto v = int64(i);
  if (!v) return v.error();
  if (*v < INT32_MIN || *v > INT32_MAX) {
    DbError e;
    e.kind = DbError::Kind::IntegerOutOfRange;
    e.column_index = i;
    e.value = *v;
    return e;
  }
  return static_cast<std::int32_t>(*v);
}

DbResult<double> Stmt::real(int i) const {
  int t = column_type(i);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(s_, i);
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(s_, i));
  return type_error(i);
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Db& db) {
  // A write transaction takes the write lock at its start, waiting through the busy handler: a
  // deferred one that reads first is refused at once ("database is locked", no wait) when it
  // comes to write while another connection, the index build among them, holds the lock.
  const bool read_only = sqlite3_db_readonly(db.handle(), "main") == 1;
  if (auto r = db.exec(read_only ? "BEGIN" : "BEGIN IMMEDIATE"); !r) return r.error();
  return Transaction(&db);
}

DbStatus Transaction::commit() {
  auto r = db_->exec("COMMIT");
  // A failed commit leaves the transaction open; the destructor rolls it back.
  if (r) db_ = nullptr;
  return r;
}

Transaction::~Transaction() {
  if (db_ && !sqlite3_get_autocommit(db_->handle())) {
    (void)db_->exec("ROLLBACK");
  }
}

}  // namespace orv
