#pragma once
// Small readers shared by the import's queries.
#include <initializer_list>
#include <string>

#include "core/sqlite.hpp"

namespace orv {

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

// Prepares, binds, steps to the first row and reads it; no row is the no-rows error.
template <class Read, class... A>
auto read_first_row(Db& db, const std::string& sql, Read read, const A&... args)
    -> decltype(read(std::declval<const Stmt&>())) {
  auto st = db.prepare(sql);
  if (!st) return st.error();
  if (auto b = st->bind_all(args...); !b) return b.error();
  if (auto r = st->first_row(); !r) return r.error();
  return read(*st);
}

}  // namespace orv
