#pragma once
// Reading rows: every query of the store prepares, binds by position and reads its rows through
// these, so a missing row, a failed bind and a column of the wrong type are the same errors
// everywhere. Also the one escaper of LIKE patterns.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sqlite.hpp"

namespace orv {

// Prepared and bound by position (1, 2, ...), not yet stepped.
template <class... A>
DbResult<Stmt> bound_query(Db& db, std::string_view sql, const A&... args) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind_all(args...); !b) return b.error();
  return std::move(st).value();
}

// Prepared, bound and stepped to its first row; no row is the no-rows error.
template <class... A>
DbResult<Stmt> first_row(Db& db, std::string_view sql, const A&... args) {
  auto st = bound_query(db, sql, args...);
  if (!st) return st.error();
  if (auto r = st->first_row(); !r) return r.error();
  return std::move(st).value();
}

// The first row read with `read`; no row is the no-rows error.
template <class Read, class... A>
auto read_first_row(Db& db, std::string_view sql, Read read, const A&... args)
    -> decltype(read(std::declval<const Stmt&>())) {
  auto st = first_row(db, sql, args...);
  if (!st) return st.error();
  return read(*st);
}

// Column 0 of the first row (a count, an id); no row is the no-rows error.
template <class... A>
DbResult<std::int64_t> single_int64(Db& db, std::string_view sql, const A&... args) {
  return read_first_row(db, sql, [](const Stmt& row) { return row.int64(0); }, args...);
}
template <class... A>
DbResult<std::string> single_text(Db& db, std::string_view sql, const A&... args) {
  return read_first_row(db, sql, [](const Stmt& row) { return row.text(0); }, args...);
}

// Steps the statement to the end, reading every row; the first failure ends the listing.
template <class R, class Reader>
DbResult<std::vector<R>> collect_rows(Stmt& st, Reader read) {
  std::vector<R> out;
  while (true) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) return out;
    auto r = read(st);
    if (!r) return r.error();
    out.push_back(std::move(r).value());
  }
}

// Steps the statement to its end, handing each row to `visit`, which answers whether to go on
// (false stops before the end); a failed step or a failed visit is the error.
template <class Visit>
DbStatus each_row(Stmt& st, Visit visit) {
  while (true) {
    auto row = st.step();
    if (!row) return row.error();
    if (!*row) return db_ok();
    DbResult<bool> more = visit(static_cast<const Stmt&>(st));
    if (!more) return more.error();
    if (!*more) return db_ok();
  }
}

// Typed reads of one row in column order; the first failed read is the row's error.
class Columns {
 public:
  explicit Columns(const Stmt& st) : st_(st) {}
  std::string text(int i) { return take(st_.text(i)); }
  std::optional<std::string> opt_text(int i) { return take(st_.opt_text(i)); }
  std::int64_t int64(int i) { return take(st_.int64(i)); }
  // Set when the column reads as a non-zero 32-bit integer; anything else counts as clear and is
  // never the row's error (the row still lists).
  bool flag(int i) {
    auto v = st_.int32(i);
    return v && *v != 0;
  }
  // A real, or an integer as one; anything else (NULL, text) is no number and never the row's
  // error.
  std::optional<double> number_if_any(int i) {
    auto v = st_.real(i);
    if (!v) return std::nullopt;
    return *v;
  }
  const std::optional<DbError>& error() const { return error_; }
  template <class T>
  DbResult<T> done(T value) const {
    if (error_) return *error_;
    return value;
  }

 private:
  template <class T>
  T take(DbResult<T> r) {
    if (r) return std::move(r).value();
    if (!error_) error_ = r.error();
    return T{};
  }
  const Stmt& st_;
  std::optional<DbError> error_;
};

// Reads columns first, first + 1, ... of the current row as text into the given strings; the
// first column that is not text is the error.
inline DbStatus read_texts(const Stmt& row, std::initializer_list<std::string*> into, int first = 0) {
  int i = first;
  for (std::string* out : into) {
    auto v = row.text(i++);
    if (!v) return v.error();
    *out = std::move(*v);
  }
  return db_ok();
}

// The pattern that finds `text` anywhere, for LIKE ... ESCAPE '\': "\", "%" and "_" escaped
// with "\" and the whole wrapped in "%", so a "%" or "_" a user or a page supplies matches
// only itself.
inline std::string like_contains_pattern(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

}  // namespace orv
