#include "core/turn_text_function.hpp"

#include "core/text.hpp"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <string_view>

namespace orv {
namespace {

struct Reader {
  simdjson::dom::parser parser;
  std::string padded;
};

// SQLite's own answer, its error ("malformed JSON") included: for every text the fast road does
// not read exactly as SQLite does.
void answer_as_sqlite(sqlite3_context* ctx, sqlite3_value* raw) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT json_extract(?1, '$.text')", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    return;
  }
  sqlite3_bind_value(st, 1, raw);
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
  } else {
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
  }
  sqlite3_finalize(st);
}

// The fast road takes only a text without "\u" (an escaped backslash before a "u" counts too:
// only a cost), so a key reads "text" exactly when SQLite's raw comparison of keys says so; that
// the strict reader accepts whole, so SQLite accepts it too; an object whose "text" is missing or
// a string. The rest goes to SQLite.
void turn_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* raw = argv[0];
  const int type = sqlite3_value_type(raw);
  if (type == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  if (type != SQLITE_TEXT) {
    answer_as_sqlite(ctx, raw);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(raw));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(raw));
  if (size == 0 || contains_bytes({text, size}, "\\u")) {
    answer_as_sqlite(ctx, raw);
    return;
  }
  auto& reader = *static_cast<Reader*>(sqlite3_user_data(ctx));
  if (reader.padded.size() < size + simdjson::SIMDJSON_PADDING) reader.padded.resize(size + simdjson::SIMDJSON_PADDING);
  std::memcpy(reader.padded.data(), text, size);
  simdjson::dom::element root;
  simdjson::dom::object object;
  if (reader.parser.parse(reader.padded.data(), size, false).get(root) != simdjson::SUCCESS ||
      root.get(object) != simdjson::SUCCESS) {
    answer_as_sqlite(ctx, raw);
    return;
  }
  simdjson::dom::element member;
  auto found = object.at_key("text").get(member);
  if (found == simdjson::NO_SUCH_FIELD) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string_view value;
  if (found != simdjson::SUCCESS || member.get(value) != simdjson::SUCCESS) {
    answer_as_sqlite(ctx, raw);
    return;
  }
  sqlite3_result_text64(ctx, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

int add_turn_text_function(sqlite3* db) {
  return sqlite3_create_function_v2(
      db, "turn_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, new Reader(), &turn_text, nullptr,
      nullptr, [](void* reader) { delete static_cast<Reader*>(reader); });
}

}  // namespace orv
