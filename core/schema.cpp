#include "core/schema.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/records.hpp"
#include "core/rows.hpp"

namespace orv {

namespace {

// Tables hold only their original columns here; the later ones are added by ensure_column,
// so new and migrated databases end up with the same column order.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY,
  service TEXT NOT NULL,
  remote_thread_id TEXT NOT NULL,
  title TEXT NOT NULL,
  last_updated INTEGER NOT NULL,
  origin_kind TEXT NOT NULL DEFAULT 'imported',
  project_name TEXT,
  UNIQUE(service, remote_thread_id)
);
CREATE TABLE IF NOT EXISTS turns (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content_rendered_html TEXT,
  content_raw_json TEXT,
  artifact_type TEXT,
  artifact_source TEXT,
  created_at INTEGER NOT NULL,
  has_images INTEGER DEFAULT 0,
  has_artifacts INTEGER DEFAULT 0,
  FOREIGN KEY(thread_id) REFERENCES threads(id)
);
CREATE INDEX IF NOT EXISTS idx_threads_last_updated ON threads(last_updated DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_threads_service_last_updated
  ON threads(service, last_updated DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_turns_thread_created_at ON turns(thread_id, created_at ASC, id ASC);
CREATE TABLE IF NOT EXISTS send_attempts (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  service TEXT NOT NULL,
  remote_thread_id TEXT,
  local_user_turn_id TEXT,
  local_assistant_turn_id TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_error TEXT,
  FOREIGN KEY(thread_id) REFERENCES threads(id)
);
CREATE INDEX IF NOT EXISTS idx_send_attempts_thread_updated_at
  ON send_attempts(thread_id, updated_at DESC);
CREATE TABLE IF NOT EXISTS sync_audits (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  remote_thread_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  selected_by TEXT,
  visible_tail_score INTEGER DEFAULT 0,
  selected_turns INTEGER DEFAULT 0,
  all_turns INTEGER DEFAULT 0,
  current_branch_turns INTEGER DEFAULT 0,
  last_source_node_id TEXT,
  accepted INTEGER DEFAULT 0,
  reason TEXT,
  payload_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_sync_audits_thread_created_at
  ON sync_audits(thread_id, created_at DESC);
CREATE TABLE IF NOT EXISTS summaries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  thread_id TEXT NOT NULL,
  summary_type TEXT NOT NULL,
  content TEXT NOT NULL,
  covers_up_to_turn INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_summaries_thread_type ON summaries(thread_id, summary_type);
CREATE TABLE IF NOT EXISTS memories (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL,
  category TEXT NOT NULL,
  label TEXT,
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(thread_id) REFERENCES threads(id)
);
CREATE INDEX IF NOT EXISTS idx_memories_thread_id ON memories(thread_id, category, created_at);
CREATE TABLE IF NOT EXISTS memory_suggestion_dismissals (
  thread_id TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  dismissed_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, content_hash)
);
CREATE TABLE IF NOT EXISTS thread_remote_chain (
  thread_id TEXT NOT NULL,
  remote_thread_id TEXT NOT NULL,
  service TEXT NOT NULL,
  position INTEGER NOT NULL,
  transitioned_at INTEGER,
  PRIMARY KEY (service, remote_thread_id),
  FOREIGN KEY(thread_id) REFERENCES threads(id)
);
CREATE TABLE IF NOT EXISTS artifact_archive (
  thread_id TEXT NOT NULL,
  provider_node_id TEXT NOT NULL DEFAULT '',
  text_prefix TEXT NOT NULL DEFAULT '',
  artifact_type TEXT NOT NULL,
  artifact_source TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (thread_id, provider_node_id, text_prefix)
);
)sql";

struct AddedColumn {
  const char* table;
  const char* column;
  const char* definition;
};

constexpr AddedColumn kAddedColumns[] = {
    {"threads", "origin_kind", "TEXT NOT NULL DEFAULT 'imported'"},
    {"threads", "project_name", "TEXT"},
    {"threads", "workspace_id", "TEXT"},
    {"threads", "workspace_name", "TEXT"},
    {"threads", "summarizer_thread_id", "TEXT"},
    {"threads", "user_titled", "INTEGER NOT NULL DEFAULT 0"},
    {"threads", "workspace_origin", "TEXT"},
    {"threads", "user_hidden", "INTEGER NOT NULL DEFAULT 0"},
    {"memories", "source_ms", "INTEGER"},
    {"memories", "collection_name", "TEXT"},
    {"threads", "is_deleted", "INTEGER NOT NULL DEFAULT 0"},
    {"threads", "deletion_miss_count", "INTEGER NOT NULL DEFAULT 0"},
    {"turns", "attempt_id", "TEXT"},
    {"turns", "sync_state", "TEXT NOT NULL DEFAULT 'provider_imported'"},
    {"turns", "provider_node_id", "TEXT"},
    {"turns", "provider_created_at", "REAL"},
    // When the page was cleared to press its send button: from then on the provider may have
    // the message, whatever the status says.
    {"send_attempts", "clicked_at", "INTEGER"},
    // The provider's id of the message, as the send's own request carried it: the conversation
    // that holds a message of this id is the send's, whatever its words or times.
    {"send_attempts", "sent_message_id", "TEXT"},
};

}  // namespace

namespace {

// Table and column are constants of the program, never outside input.
DbResult<bool> column_present(Db& db, std::string_view table, std::string_view column) {
  auto st = db.prepare("PRAGMA table_info(" + std::string(table) + ")");
  if (!st) return st.error();
  bool present = false;
  auto read = each_row(*st, [&](const Stmt& row) -> DbResult<bool> {
    auto name = table_column_name_from_row(row);
    if (!name) return name.error();
    present = *name == column;
    return !present;
  });
  if (!read) return read.error();
  return present;
}

}  // namespace

DbResult<bool> holds_foreign_tables(Db& db) {
  auto tables = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' ESCAPE '!'");
  if (!tables) return tables.error();
  auto row = tables->first_row();
  if (!row) return row.error();
  auto count = tables->int64(0);
  if (!count) return count.error();
  if (*count == 0) return false;  // a new file: set-up makes it ours
  struct Required {
    const char* table;
    std::initializer_list<const char*> columns;
    bool must_exist;
  };
  const Required required[] = {
      {"threads", {"id", "service", "remote_thread_id", "title", "last_updated"}, true},
      {"turns", {"id", "thread_id", "role", "created_at"}, false},
  };
  for (const auto& r : required) {
    auto exists = db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!exists) return exists.error();
    if (auto b = exists->bind(1, r.table); !b) return b.error();
    auto found = exists->step();
    if (!found) return found.error();
    if (!*found) {
      if (r.must_exist) return true;
      continue;
    }
    for (const char* column : r.columns) {
      auto present = column_present(db, r.table, column);
      if (!present) return present.error();
      if (!*present) return true;
    }
  }
  return false;
}

Status ensure_column(Db& db, std::string_view table, std::string_view column,
                     std::string_view definition) {
  auto present = column_present(db, table, column);
  if (!present) return db_fail(present.error());
  if (*present) return ok_status();
  std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) +
                      " " + std::string(definition);
  if (auto r = db.exec(alter.c_str()); !r) return db_fail(r.error());
  return ok_status();
}

Status repair_interrupted_sends(Db& db, std::int64_t now) {
  auto unsent = db.run(
      "UPDATE send_attempts SET status = 'failed', updated_at = ?1, last_error = ?2 "
      "WHERE status IN ('local_pending', 'sending') AND clicked_at IS NULL",
      now, std::string(kSendNeverWentOutText));
  if (!unsent) return db_fail(unsent.error());
  // A send that may be out from a New Chat still unbound: no sync of its thread can tell, so it
  // says where the message would show, and is never offered again (it may be out).
  auto unbound = db.run(
      "UPDATE send_attempts SET status = 'local_final_pending_confirmation', updated_at = ?1, "
      "last_error = ?2 WHERE ((status IN ('local_pending', 'sending') AND clicked_at IS NOT NULL) "
      "OR status IN ('accepted', 'streaming')) AND EXISTS (SELECT 1 FROM threads t "
      "WHERE t.id = send_attempts.thread_id AND " + placeholder_remote_sql("t.remote_thread_id") + ")",
      now, std::string(kNewChatMayHaveGoneOutText));
  if (!unbound) return db_fail(unbound.error());
  // The page was cleared to press send and no acceptance was stored: only the provider knows
  // whether the message arrived. The next sync of its thread tells, and until then it is
  // neither offered again nor counted as a send still in flight that holds the sync back.
  auto maybe = db.run(
      "UPDATE send_attempts SET status = 'local_final_pending_confirmation', updated_at = ?1, "
      "last_error = ?2 WHERE status IN ('local_pending', 'sending') AND clicked_at IS NOT NULL",
      now, std::string(kSendMayHaveGoneOutText));
  if (!maybe) return db_fail(maybe.error());
  // The provider has these messages: a retry would send them twice. The next import confirms
  // them, so they must not count as sends still in flight that hold it back.
  auto taken = db.run(
      "UPDATE send_attempts SET status = 'local_final_pending_confirmation', updated_at = ?1, "
      "last_error = ?2 WHERE status IN ('accepted', 'streaming')",
      now, std::string(kReplyAwaitedText));
  if (!taken) return db_fail(taken.error());
  auto turns = db.run(
      "UPDATE turns SET sync_state = 'provider_abandoned' "
      "WHERE sync_state = 'provider_pending' AND role = 'user' "
      "AND (attempt_id IS NULL OR attempt_id = '' OR NOT EXISTS ("
      "  SELECT 1 FROM send_attempts a WHERE a.id = turns.attempt_id "
      // A stopped send's message is not offered for a retry, nor one whose reply is awaited.
      "  AND a.status IN ('local_final_pending_confirmation', 'confirmed', 'stopped')))");
  if (!turns) return db_fail(turns.error());
  return ok_status();
}

Result<std::vector<std::string>> settled_send_notices(Db& db, std::int64_t since_ms) {
  std::vector<std::string> out;
  auto count = [&](const char* text) -> Result<std::int64_t> {
    auto n = single_int64(db, "SELECT COUNT(*) FROM send_attempts WHERE last_error = ?1 AND updated_at >= ?2",
                          std::string(text), since_ms);
    if (!n) return db_fail(n.error());
    return *n;
  };
  auto unsent = count(kSendNeverWentOutText);
  if (!unsent) return fail(unsent.error());
  auto awaited = count(kReplyAwaitedText);
  if (!awaited) return fail(awaited.error());
  auto maybe = count(kSendMayHaveGoneOutText);
  if (!maybe) return fail(maybe.error());
  auto unbound = count(kNewChatMayHaveGoneOutText);
  if (!unbound) return fail(unbound.error());
  if (*unsent == 1) {
    out.push_back("Orvanel closed before a message went out: its thread offers it again, ready to send.");
  } else if (*unsent > 1) {
    out.push_back("Orvanel closed before " + std::to_string(*unsent) +
                  " messages went out: each thread offers its message again, ready to send.");
  }
  if (*awaited == 1) {
    out.push_back("Orvanel closed while a reply was coming in: it arrives with its thread's next sync.");
  } else if (*awaited > 1) {
    out.push_back("Orvanel closed while " + std::to_string(*awaited) +
                  " replies were coming in: each arrives with its thread's next sync.");
  }
  if (*maybe == 1) {
    out.push_back("Orvanel closed just as a message was going out: its thread's next sync tells whether it "
                  "arrived, and if not it is marked failed, ready to send again.");
  } else if (*maybe > 1) {
    out.push_back("Orvanel closed just as " + std::to_string(*maybe) +
                  " messages were going out: the next sync of each thread tells whether they arrived, and "
                  "those that did not are marked failed, ready to send again.");
  }
  if (*unbound == 1) {
    out.push_back("Orvanel closed just as a message was going out as a new conversation: if it arrived, it "
                  "shows as a conversation of its own with the next sync of the provider's conversation list.");
  } else if (*unbound > 1) {
    out.push_back("Orvanel closed just as " + std::to_string(*unbound) +
                  " messages were going out as new conversations: those that arrived show as conversations of "
                  "their own with the next sync of the provider's conversation list.");
  }
  return out;
}

// Deletes of threads and turns are counted, so a daily backup can tell rows that were removed
// on purpose from rows that vanished with a replaced or damaged file.
constexpr const char* kRemovalCounts = R"sql(
CREATE TABLE IF NOT EXISTS removal_counts (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  threads INTEGER NOT NULL DEFAULT 0,
  turns INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO removal_counts (id) VALUES (1);
CREATE TRIGGER IF NOT EXISTS count_removed_threads AFTER DELETE ON threads
BEGIN UPDATE removal_counts SET threads = threads + 1 WHERE id = 1; END;
CREATE TRIGGER IF NOT EXISTS count_removed_turns AFTER DELETE ON turns
BEGIN UPDATE removal_counts SET turns = turns + 1 WHERE id = 1; END;
)sql";

// After the added columns: start-up's repair looks for the user turns still pending, and
// without this it would read every turn of the store at every start.
constexpr const char* kPendingTurns = R"sql(
CREATE INDEX IF NOT EXISTS idx_turns_pending_role ON turns(role) WHERE sync_state = 'provider_pending';
)sql";

namespace {

struct SchemaObject {
  std::string type;  // "table", "index" or "trigger"
  std::string name;
};

// The objects the set-up statements make, read from the statements themselves.
std::vector<SchemaObject> schema_objects() {
  std::vector<SchemaObject> out;
  for (std::string_view sql : {std::string_view(kSchema), std::string_view(kRemovalCounts), std::string_view(kPendingTurns)}) {
    constexpr std::string_view kMark = "IF NOT EXISTS ";
    for (std::size_t at = sql.find(kMark); at != std::string_view::npos; at = sql.find(kMark, at + 1)) {
      std::size_t create = sql.rfind("CREATE ", at);
      std::string_view head = sql.substr(create, at - create);
      std::size_t begin = at + kMark.size(), end = begin;
      while (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) ++end;
      std::string type = head.find("TABLE") != std::string_view::npos   ? "table"
                         : head.find("INDEX") != std::string_view::npos ? "index"
                                                                        : "trigger";
      out.push_back({type, std::string(sql.substr(begin, end - begin))});
    }
  }
  return out;
}

}  // namespace

bool schema_is_current(Db& db) {
  static const std::vector<SchemaObject> objects = schema_objects();
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!st) return false;
  for (const auto& object : objects) {
    (void)sqlite3_reset(st->handle());
    if (!st->bind(1, object.type) || !st->bind(2, object.name)) return false;
    auto row = st->step();
    if (!row || !*row) return false;
  }
  for (const auto& c : kAddedColumns) {
    auto present = column_present(db, c.table, c.column);
    if (!present || !*present) return false;
  }
  auto counted = db.prepare("SELECT 1 FROM removal_counts WHERE id = 1");
  if (!counted) return false;
  auto row = counted->step();
  return row && *row;
}

Status init_db_on(Db& db) {
  // One write lock over the whole check-then-alter sequence: two processes starting at once
  // on a new folder would otherwise both see a column missing and both add it.
  {
    auto tx = db.exec("BEGIN IMMEDIATE");
    if (!tx) return db_fail(tx.error());
    auto rollback = [&] { (void)db.exec("ROLLBACK"); };
    if (auto r = db.exec(kSchema); !r) {
      rollback();
      return db_fail(r.error());
    }
    for (const auto& c : kAddedColumns) {
      if (auto r = ensure_column(db, c.table, c.column, c.definition); !r) {
        rollback();
        return r;
      }
    }
    for (const char* sql : {kRemovalCounts, kPendingTurns}) {
      if (auto r = db.exec(sql); !r) {
        rollback();
        return db_fail(r.error());
      }
    }
    if (auto r = db.exec("COMMIT"); !r) {
      rollback();
      return db_fail(r.error());
    }
  }
  auto now = now_ms();
  if (!now) return fail(now.error());
  return repair_interrupted_sends(db, *now);
}

}  // namespace orv
