#pragma once
// The stored records that leave the native side, their two JSON forms and the row readers of
// the listing queries (a turn's is in core/turn_rows.hpp).
//   result form: keys in declaration order (command results, the provider-page snapshot);
//   value form:  keys in ascending byte order (records placed inside event payloads).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/column_list.hpp"
#include "core/json.hpp"
#include "core/rows.hpp"
#include "core/sqlite.hpp"

namespace orv {

struct ThreadRecord {
  std::string id;
  std::string service;
  std::string remote_thread_id;
  std::string title;
  std::int64_t last_updated = 0;
  std::string origin_kind;
  std::optional<std::string> project_name;
  std::optional<std::string> summarizer_thread_id;
  std::optional<std::string> workspace_id;
  std::optional<std::string> workspace_name;
  std::optional<std::string> workspace_origin;
  bool user_titled = false;
  bool is_deleted = false;
  bool user_hidden = false;
};

// A thread made here carries "local-<service>-<ms>" as its remote id until its first send is
// accepted.
inline constexpr std::string_view kPlaceholderRemotePrefix = "local-";
// The SQL test that the remote id in `column` is that placeholder (LIKE: in any letter case).
inline std::string placeholder_remote_sql(std::string_view column = "remote_thread_id") {
  return "(" + std::string(column) + " LIKE '" + std::string(kPlaceholderRemotePrefix) + "%')";
}

struct TurnRecord {
  std::string id;
  std::string thread_id;
  std::string role;
  std::optional<std::string> content_rendered_html;
  std::optional<std::string> content_raw_json;
  std::optional<std::string> artifact_type;
  std::optional<std::string> artifact_source;
  std::int64_t created_at = 0;
  std::int64_t has_images = 0;
  std::int64_t has_artifacts = 0;
  std::optional<double> provider_created_at;
  // Set when a transcript page carries only the head of a very long turn: the whole lengths of
  // what was cut, in UTF-16 units as the page counts them (absent: that part came whole).
  struct Cut {
    std::optional<std::int64_t> text_length;  // the raw record's "text"
    std::optional<std::int64_t> html_length;  // the stored HTML
  };
  std::optional<Cut> cut;
};

struct MemoryRecord {
  std::string id;
  std::string thread_id;
  std::string category;
  std::optional<std::string> label;
  std::string content;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> source_ms;
  std::optional<std::string> collection_name;
};

// Keys in lower camel case.
struct SyncAuditRecord {
  std::string thread_id;         // threadId
  std::string remote_thread_id;  // remoteThreadId
  std::string selected_by;       // selectedBy
  std::int64_t visible_tail_score = 0;
  std::int64_t selected_turns = 0;
  std::int64_t all_turns = 0;
  std::int64_t current_branch_turns = 0;
  std::optional<std::string> last_source_node_id;
  std::int64_t created_at = 0;
};

struct ThreadSearchHit {
  std::string thread_id;
  std::string title;
  std::string snippet;
  std::int64_t match_count = 0;
  std::int64_t last_updated = 0;
};

struct MemoryCollectionSummary {
  std::string name;
  std::int64_t count = 0;
  std::int64_t last_created = 0;
};

Json result_form(const ThreadRecord& r);
Json result_form(const TurnRecord& r);
Json result_form(const MemoryRecord& r);
Json result_form(const SyncAuditRecord& r);
Json result_form(const ThreadSearchHit& r);
Json result_form(const MemoryCollectionSummary& r);

template <class R>
Json result_form(const std::vector<R>& list) {
  Json out = Json::array();
  for (const auto& r : list) out.push_back(result_form(r));
  return out;
}

// A copy of the value in which every object, nested ones included, has sorted keys.
Json sorted_keys(const Json& value);

// The same members with every object's keys in ascending byte order.
template <class R>
Json value_form(const R& r) {
  return sorted_keys(result_form(r));
}
// Compact JSON text (no blanks); invalid UTF-8 in a text is replaced, never thrown.
std::string dump_compact(const Json& value);

// Row readers: the columns must stand in the order of the record.
// The columns of a `ThreadRecord`: what a select of threads asks for and how its reader reads them.
inline constexpr auto kThreadColumns = columns(
    column<&ThreadRecord::id>("id"), column<&ThreadRecord::service>("service"),
    column<&ThreadRecord::remote_thread_id>("remote_thread_id"), column<&ThreadRecord::title>("title"),
    column<&ThreadRecord::last_updated>("last_updated"), column<&ThreadRecord::origin_kind>("origin_kind"),
    column<&ThreadRecord::project_name>("project_name"),
    column<&ThreadRecord::summarizer_thread_id>("summarizer_thread_id"),
    column<&ThreadRecord::workspace_id>("workspace_id"), column<&ThreadRecord::workspace_name>("workspace_name"),
    column<&ThreadRecord::workspace_origin>("workspace_origin"), column<&ThreadRecord::user_titled>("user_titled"),
    column<&ThreadRecord::is_deleted>("is_deleted"), column<&ThreadRecord::user_hidden>("user_hidden"));
static_assert(kThreadColumns.size() == member_count<ThreadRecord>(), "a ThreadRecord member without its column");
static_assert(names_distinct(kThreadColumns));
// "id, service, ...", for "SELECT {} FROM threads ...".
inline constexpr const char* kThreadRecordColumns = column_names<kThreadColumns>;
inline DbResult<ThreadRecord> thread_from_row(const Stmt& row) { return kThreadColumns.read(row); }
DbResult<SyncAuditRecord> sync_audit_from_row(const Stmt& row);
// Column 1 of a "PRAGMA table_info" row.
DbResult<std::string> table_column_name_from_row(const Stmt& row);

}  // namespace orv
