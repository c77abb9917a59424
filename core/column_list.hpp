#pragma once
// A record's columns as one list: each entry names the column a select asks for and reads it into
// its member, so the select's text and the reader come from the same list and cannot drift apart.
// A query that reads more after a record's columns starts where the list ends (`size()`), never at
// a number written by hand.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rows.hpp"
#include "core/sqlite.hpp"

namespace orv {

template <class R>
struct Column {
  const char* sql;                       // the column or expression as the select names it
  void (*read)(Columns&, int, R&);       // reads that column of the row into the record
};

template <class R, std::size_t N>
struct ColumnList {
  std::array<Column<R>, N> columns;

  static constexpr std::size_t size() { return N; }

  // Reads columns first ... first + N - 1 into `r`; the first failed read is kept in `c`.
  void read_into(Columns& c, int first, R& r) const {
    for (std::size_t i = 0; i < N; ++i) columns[i].read(c, first + static_cast<int>(i), r);
  }
  DbResult<R> read(const Stmt& row, int first = 0) const {
    Columns c(row);
    R r;
    read_into(c, first, r);
    return c.done(std::move(r));
  }
};

namespace column_detail {

template <auto Member>
struct member_of;
template <class R, class T, T R::*M>
struct member_of<M> {
  using record = R;
  using type = T;
};

template <class T>
T read_as(Columns& c, int i) {
  if constexpr (std::is_same_v<T, std::string>) return c.text(i);
  else if constexpr (std::is_same_v<T, std::optional<std::string>>) return c.opt_text(i);
  else if constexpr (std::is_same_v<T, std::int64_t>) return c.int64(i);
  else if constexpr (std::is_same_v<T, bool>) return c.flag(i);
  else if constexpr (std::is_same_v<T, std::optional<double>>) return c.number_if_any(i);
  else static_assert(sizeof(T) == 0, "no column read for this member type");
}

// Stands for any member's value, to count a record's members at compile time.
struct AnyMember {
  template <class T>
  operator T() const {
    return T{};
  }
};

template <class T, class... A>
constexpr std::size_t member_count() {
  if constexpr (requires { T{A{}..., AnyMember{}}; }) return member_count<T, A..., AnyMember>();
  else return sizeof...(A);
}

template <class R, std::size_t N>
constexpr std::size_t names_length(const ColumnList<R, N>& list) {
  std::size_t n = 0;
  for (const auto& c : list.columns) n += std::string_view(c.sql).size() + 2;
  return N == 0 ? 1 : n - 1;  // ", " between, a NUL at the end
}

template <const auto& List>
constexpr auto joined_names() {
  std::array<char, names_length(List)> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < List.size(); ++i) {
    if (i > 0) {
      out[at++] = ',';
      out[at++] = ' ';
    }
    for (char ch : std::string_view(List.columns[i].sql)) out[at++] = ch;
  }
  return out;
}

template <const auto& List>
inline constexpr auto kJoinedNames = joined_names<List>();

template <auto Member, const auto& Inner, std::size_t... I>
constexpr auto embed(std::index_sequence<I...>) {
  using Outer = typename member_of<Member>::record;
  return ColumnList<Outer, sizeof...(I)>{{Column<Outer>{
      Inner.columns[I].sql, [](Columns& c, int i, Outer& o) { Inner.columns[I].read(c, i, o.*Member); }}...}};
}

}  // namespace column_detail

// The entry of one member read by its type (text, optional text, integer, flag, time).
template <auto Member>
constexpr Column<typename column_detail::member_of<Member>::record> column(const char* sql) {
  using R = typename column_detail::member_of<Member>::record;
  using T = typename column_detail::member_of<Member>::type;
  return {sql, [](Columns& c, int i, R& r) { r.*Member = column_detail::read_as<T>(c, i); }};
}

template <class R, class... More>
constexpr ColumnList<R, 1 + sizeof...(More)> columns(Column<R> first, More... more) {
  return {{first, more...}};
}

// A record's list read into the member `Member` of a wider record, for a query whose rows are
// that record and more.
template <auto Member, const auto& Inner>
constexpr auto embed_columns() {
  return column_detail::embed<Member, Inner>(std::make_index_sequence<Inner.size()>());
}

// One list after the other, in that order.
template <class R, std::size_t N, std::size_t M>
constexpr ColumnList<R, N + M> operator+(const ColumnList<R, N>& a, const ColumnList<R, M>& b) {
  ColumnList<R, N + M> out{};
  for (std::size_t i = 0; i < N; ++i) out.columns[i] = a.columns[i];
  for (std::size_t i = 0; i < M; ++i) out.columns[N + i] = b.columns[i];
  return out;
}

// "a, b, c": the list's columns for "SELECT {} FROM ...", made at compile time.
template <const auto& List>
inline constexpr const char* column_names = column_detail::kJoinedNames<List>.data();

// An SQL expression put together from pieces at compile time, for a column entry.
struct SqlText {
  char text[512]{};
};
consteval SqlText joined_sql(std::initializer_list<std::string_view> parts) {
  SqlText out;
  std::size_t at = 0;
  for (std::string_view part : parts)
    for (char ch : part) {
      if (at + 1 >= sizeof out.text) throw "SQL text too long";
      out.text[at++] = ch;
    }
  return out;
}

// How many members a plain record has; a list that leaves none out has as many entries.
template <class R>
constexpr std::size_t member_count() {
  return column_detail::member_count<R>();
}

// Whether no column is named twice.
template <class R, std::size_t N>
constexpr bool names_distinct(const ColumnList<R, N>& list) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (std::string_view(list.columns[i].sql) == std::string_view(list.columns[j].sql)) return false;
  return true;
}

}  // namespace orv
