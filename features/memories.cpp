/*
 * Keeps a thread's memories, the named collections copied from them and the dismissed suggestions
 * in SQLite tables. Memories and collection copies share one table: a row whose collection_name is
 * NULL belongs to the thread itself, and a row with a name is a copy in that collection. Writers
 * open the store by path, while list functions go through a ReadStore and turn rows into records
 * with a row reader that depends on the column order of the SELECT. Database errors travel as
 * DbError inside the helpers and become the caller's error text through db_fail or to_result.
 */
#include "features/memories.hpp"

#include "core/local_store.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// The NULL test is needed because collection copies keep the thread_id of the thread they came
// from; without it they would show up among that thread's own memories. The eight columns must
// stay in the order memory_from_row reads them.
constexpr const char* kListMemories =
    "SELECT id, thread_id, category, label, content, created_at, source_ms, collection_name\n"
    "             FROM memories WHERE thread_id = ?1 AND collection_name IS NULL\n"
    "             ORDER BY category, created_at";

constexpr const char* kListCollection =
    "SELECT id, thread_id, category, label, content, created_at, source_ms, collection_name\n"
    "             FROM memories WHERE collection_name = ?1 ORDER BY category, created_at";

// The same filter as kListMemories, so a save copies the thread's own memories and not copies made
// by earlier saves. The five columns are read by position in memory_entry_from_row.
constexpr const char* kThreadEntries =
    "SELECT category, label, content, created_at, source_ms\n"
    "             FROM memories WHERE thread_id = ?1 AND collection_name IS NULL\n"
    "             ORDER BY category, created_at";

constexpr const char* kInsertCopy =
    "INSERT INTO memories (id, thread_id, category, label, content, created_at, source_ms, "
    "collection_name)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

// Tries of a taken memory id before the primary-key error is answered.
constexpr int kIdTries = 1000;

// Twelve hex digits keep 48 bits of the hash, so ids stay short but equal digests are not
// impossible.
std::string short_digest(const std::string& joined) { return sha1_hex(joined).substr(0, 12); }

// An integer, else none (a real, a text or NULL are not errors).
std::optional<std::int64_t> integer_or_none(const Stmt& row, int i) {
  // SQLite columns can hold values of another type, and sqlite3_column_int64 would convert a text
  // or a real instead of reporting it. Checking the type first turns such a value into none.
  if (row.column_type(i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(row.handle(), i);
}

std::optional<std::string> text_or_none(const Stmt& row, int i) {
  // Both a value that is not text and a text that fails to read become none, so neither makes the
  // whole row fail.
  if (row.column_type(i) != SQLITE_TEXT) return std::nullopt;
  auto t = row.text(i);
  return t ? std::optional<std::string>(std::move(t).value()) : std::nullopt;
}

// One of the thread's memories as a collection save copies it.
struct MemoryEntry {
  std::string category;
  std::optional<std::string> label;
  std::string content;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> source_ms;
};

// Columns category, label, content, created_at, source_ms.
DbResult<MemoryEntry> memory_entry_from_row(const Stmt& row) {
  MemoryEntry e;
  auto category = row.text(0);
  if (!category) return category.error();
  auto label = row.opt_text(1);
  if (!label) return label.error();
  auto content = row.text(2);
  if (!content) return content.error();
  auto created = row.int64(3);
  if (!created) return created.error();
  e.category = std::move(*category);
  e.label = std::move(*label);
  e.content = std::move(*content);
  e.created_at = *created;
  e.source_ms = integer_or_none(row, 4);
  return e;
}

// The extended code tells a taken id apart from other constraint failures, which a different id
// would not cure.
bool is_primary_key_error(const DbError& e) {
  return e.kind == DbError::Kind::Sqlite && e.extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

// The SQL must have its one parameter at ?1 and select the eight columns memory_from_row expects.
// A key that matches nothing gives an empty list, not an error.
Result<std::vector<MemoryRecord>> list_by(const ReadStore& store, const char* sql,
                                          const std::string& key) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = db->prepare(sql);
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, key); !b) return db_fail(b.error());
  return to_result(collect_rows<MemoryRecord>(*st, memory_from_row));
}

}  // namespace

// For thread "t1", time 1700 and content "a", the digest is taken of "t1:1700:a" and the id starts
// with "mem_1700_".
std::string memory_id(const std::string& thread_id, std::int64_t ms, const std::string& content) {
  std::string time = std::to_string(ms);
  return "mem_" + time + "_" + short_digest(thread_id + ":" + time + ":" + content);
}

// The index keeps equal contents apart when they are copied in the same millisecond: entries 0 and
// 1 with content "a" hash "n:1700:0:a" and "n:1700:1:a".
std::string collection_memory_id(const std::string& name, std::int64_t ms, std::size_t index,
                                 const std::string& content) {
  std::string time = std::to_string(ms);
  return "memc_" + time + "_" +
         short_digest(name + ":" + time + ":" + std::to_string(index) + ":" + content);
}

// A failed read of one of the first six columns fails the row, while an unusable source_ms or
// collection_name only becomes none.
DbResult<MemoryRecord> memory_from_row(const Stmt& row) {
  MemoryRecord r;
  auto id = row.text(0);
  if (!id) return id.error();
  auto thread = row.text(1);
  if (!thread) return thread.error();
  auto category = row.text(2);
  if (!category) return category.error();
  auto label = row.opt_text(3);
  if (!label) return label.error();
  auto content = row.text(4);
  if (!content) return content.error();
  auto created = row.int64(5);
  if (!created) return created.error();
  r.id = std::move(*id);
  r.thread_id = std::move(*thread);
  r.category = std::move(*category);
  r.label = std::move(*label);
  r.content = std::move(*content);
  r.created_at = *created;
  r.source_ms = integer_or_none(row, 6);
  r.collection_name = text_or_none(row, 7);
  return r;
}

Result<MemoryRecord> add_memory(const std::filesystem::path& db_path, const std::string& thread_id,
                                const std::string& category,
                                const std::optional<std::string>& label,
                                const std::string& content,
                                const std::optional<std::int64_t>& source_ms,
                                const MsClock& clock) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto ms = clock();
  if (!ms) return fail(ms.error());

  MemoryRecord r;
  r.thread_id = thread_id;
  r.category = category;
  r.label = label;
  r.content = content;
  r.created_at = *ms;
  r.source_ms = source_ms;
  // Checked before any insert, so an unknown thread is answered with this error and the id loop
  // never starts.
  if (auto found = require_thread(*db, thread_id); !found) return std::move(found).take_error();
  const std::string base = memory_id(thread_id, *ms, content);
  // The same thread and content in the same millisecond give the same digest: the later
  // memory takes the next free suffix instead of failing.
  for (int n = 1;; ++n) {
    // The first try uses the plain id, the second adds "_2", and the last possible one adds
    // "_1000".
    r.id = n == 1 ? base : base + "_" + std::to_string(n);
    auto ins = db->run(
        "INSERT INTO memories (id, thread_id, category, label, content, created_at, source_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        r.id, r.thread_id, r.category, r.label, r.content, r.created_at, r.source_ms);
    if (ins) return r;
    // Only a taken id leads to another try; any other error, or the thousandth collision, ends the
    // loop.
    if (!is_primary_key_error(ins.error()) || n >= kIdTries) return db_fail(ins.error());
  }
}

// The row is found by id alone, so a copy in a collection can be changed too, without touching the
// memory it was copied from. COALESCE keeps the stored source_ms when none is given. Arguments
// follow the placeholder numbers, not their place in the text: memory_id is ?4 and source_ms is
// ?5.
Status update_memory(const std::filesystem::path& db_path, const std::string& memory_id,
                     const std::string& category, const std::optional<std::string>& label,
                     const std::string& content, const std::optional<std::int64_t>& source_ms) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto up = db->run(
      "UPDATE memories SET category = ?1, label = ?2, content = ?3, "
      "source_ms = COALESCE(?5, source_ms) WHERE id = ?4",
      category, label, content, memory_id, source_ms);
  if (!up) return db_fail(up.error());
  // An UPDATE that matches no row still succeeds in SQLite, so a missing id has to be detected
  // separately, on the same connection.
  return require_changed(*db, kMemoryNotFound);
}

Status delete_memory(const std::filesystem::path& db_path, const std::string& memory_id) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  if (auto del = db->run("DELETE FROM memories WHERE id = ?1", memory_id); !del) {
    return db_fail(del.error());
  }
  return require_changed(*db, kMemoryNotFound);
}

Result<std::vector<MemoryRecord>> list_memories(const ReadStore& store,
                                                const std::string& thread_id) {
  return list_by(store, kListMemories, thread_id);
}

Result<std::int64_t> save_thread_memories_as_collection(const std::filesystem::path& db_path,
                                                        const std::string& thread_id,
                                                        const std::string& name,
                                                        const MsClock& clock) {
  // The trimmed name is used for the delete, the ids and the stored rows, so " a " and "a" are one
  // collection.
  const std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return fail("Collection name is required");
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());

  // The old members go and the copies come in one transaction, so a save that fails on the
  // way leaves the collection as it was rather than half gone.
  auto tx = Transaction::begin(*db);
  if (!tx) return db_fail(tx.error());
  // Collection names are not tied to a thread: this also removes members that were copied from
  // another thread under the same name. The thread's own memories have a NULL name and are not
  // matched.
  if (auto del = db->run("DELETE FROM memories WHERE collection_name = ?1", trimmed); !del) {
    return db_fail(del.error());
  }
  std::vector<MemoryEntry> entries;
  {
    // The rows are collected in memory and the SELECT goes out of scope before the first insert,
    // so the loop never writes to the table while a query is still reading it.
    auto st = db->prepare(kThreadEntries);
    if (!st) return db_fail(st.error());
    if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
    auto read = collect_rows<MemoryEntry>(*st, memory_entry_from_row);
    if (!read) return db_fail(read.error());
    entries = std::move(read).value();
  }
  auto insert = db->prepare(kInsertCopy);
  if (!insert) return db_fail(insert.error());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const MemoryEntry& e = entries[i];
    // SQLite refuses new bindings on a statement that has been stepped until it is reset; on the
    // first pass this has no effect.
    sqlite3_reset(insert->handle());
    // This time goes only into the copy's id. The copy keeps the created_at of its source, which
    // preserves the order within a category.
    auto ms = clock();
    if (!ms) return fail(ms.error());
    std::string id = collection_memory_id(trimmed, *ms, i, e.content);
    if (auto b = insert->bind_all(id, thread_id, e.category, e.label, e.content, e.created_at,
                                  e.source_ms, trimmed);
        !b) {
      return db_fail(b.error());
    }
    if (auto r = insert->run(); !r) return db_fail(r.error());
  }
  if (auto c = tx->commit(); !c) return db_fail(c.error());
  return static_cast<std::int64_t>(entries.size());
}

Result<std::vector<MemoryRecord>> list_collection_memories(const ReadStore& store,
                                                           const std::string& name) {
  return list_by(store, kListCollection, name);
}

// Collections exist only through their rows, so one without members is not listed. As copies keep
// their source's created_at, the order follows the age of the memories and not the time of the
// save: newest members of 300 and 200 put the first collection ahead, whichever was saved last.
Result<std::vector<MemoryCollectionSummary>> list_memory_collections(
    const ReadStore& store) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = db->prepare(
      "SELECT collection_name, COUNT(*), MAX(created_at)\n"
      "             FROM memories WHERE collection_name IS NOT NULL\n"
      "             GROUP BY collection_name ORDER BY MAX(created_at) DESC");
  if (!st) return db_fail(st.error());
  return to_result(collect_rows<MemoryCollectionSummary>(
      *st, [](const Stmt& row) -> DbResult<MemoryCollectionSummary> {
        MemoryCollectionSummary s;
        auto name = row.text(0);
        if (!name) return name.error();
        auto count = row.int64(1);
        if (!count) return count.error();
        auto last = row.int64(2);
        if (!last) return last.error();
        s.name = std::move(*name);
        s.count = *count;
        s.last_created = *last;
        return s;
      }));
}

// A row that conflicts with an existing one is skipped by OR IGNORE and still answers success, so
// repeating a dismissal is harmless and the change count is not checked.
Status dismiss_memory_suggestion(const std::filesystem::path& db_path,
                                 const std::string& thread_id, const std::string& content_hash,
                                 const MsClock& clock) {
  auto db = open_store(db_path);
  if (!db) return db_fail(db.error());
  auto ms = clock();
  if (!ms) return fail(ms.error());
  if (auto found = require_thread(*db, thread_id); !found) return found;
  auto ins = db->run(
      "INSERT OR IGNORE INTO memory_suggestion_dismissals (thread_id, content_hash, "
      "dismissed_at) VALUES (?1, ?2, ?3)",
      thread_id, content_hash, *ms);
  if (!ins) return db_fail(ins.error());
  return ok_status();
}

// The hashes come in no promised order, and a thread without dismissals gives an empty list.
Result<std::vector<std::string>> list_memory_suggestion_dismissals(
    const ReadStore& store, const std::string& thread_id) {
  auto db = store.open();
  if (!db) return db_fail(db.error());
  auto st = db->prepare("SELECT content_hash FROM memory_suggestion_dismissals WHERE thread_id = ?1");
  if (!st) return db_fail(st.error());
  if (auto b = st->bind(1, thread_id); !b) return db_fail(b.error());
  return to_result(collect_rows<std::string>(*st, [](const Stmt& s) { return s.text(0); }));
}

}  // namespace orv
