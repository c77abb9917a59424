/*
 * Turns stored records into JSON and reads some of them back from query rows. The result_form
 * overloads build one object per record, in the order the assignments stand; sorted_keys rebuilds
 * such a value with ordered keys for the value form, and dump_compact makes the text. The row
 * readers go by column position, so they depend on the order of the select list.
 */
#include "core/records.hpp"

#include <algorithm>
#include <cmath>

#include "core/rows.hpp"

namespace orv {

namespace {

// Not finite, like absent, is null.
Json opt_real(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? Json(*v) : Json(nullptr);
}

}  // namespace

Json result_form(const ThreadRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["service"] = r.service;
  j["remote_thread_id"] = r.remote_thread_id;
  j["title"] = r.title;
  j["last_updated"] = r.last_updated;
  j["origin_kind"] = r.origin_kind;
  j["project_name"] = optional_json(r.project_name);
  j["summarizer_thread_id"] = optional_json(r.summarizer_thread_id);
  j["workspace_id"] = optional_json(r.workspace_id);
  j["workspace_name"] = optional_json(r.workspace_name);
  j["workspace_origin"] = optional_json(r.workspace_origin);
  j["user_titled"] = r.user_titled;
  j["is_deleted"] = r.is_deleted;
  j["user_hidden"] = r.user_hidden;
  return j;
}

Json result_form(const TurnRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["thread_id"] = r.thread_id;
  j["role"] = r.role;
  j["content_rendered_html"] = optional_json(r.content_rendered_html);
  j["content_raw_json"] = optional_json(r.content_raw_json);
  j["artifact_type"] = optional_json(r.artifact_type);
  j["artifact_source"] = optional_json(r.artifact_source);
  j["created_at"] = r.created_at;
  // Both flags are integers in this record and go out as numbers, unlike the true or false of a
  // thread's flags.
  j["has_images"] = r.has_images;
  j["has_artifacts"] = r.has_artifacts;
  j["provider_created_at"] = opt_real(r.provider_created_at);
  // Absent optional fields are written as null, but this key appears only on a cut turn. Inside
  // it, a null length means that part came whole.
  if (r.cut) j["content_cut"] = Json{{"text_length", optional_json(r.cut->text_length)}, {"html_length", optional_json(r.cut->html_length)}};
  return j;
}

Json result_form(const MemoryRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["thread_id"] = r.thread_id;
  j["category"] = r.category;
  j["label"] = optional_json(r.label);
  j["content"] = r.content;
  j["created_at"] = r.created_at;
  j["source_ms"] = optional_json(r.source_ms);
  j["collection_name"] = optional_json(r.collection_name);
  return j;
}

Json result_form(const SyncAuditRecord& r) {
  Json j = Json::object();
  j["threadId"] = r.thread_id;
  j["remoteThreadId"] = r.remote_thread_id;
  j["selectedBy"] = r.selected_by;
  j["visibleTailScore"] = r.visible_tail_score;
  j["selectedTurns"] = r.selected_turns;
  j["allTurns"] = r.all_turns;
  j["currentBranchTurns"] = r.current_branch_turns;
  j["lastSourceNodeId"] = optional_json(r.last_source_node_id);
  j["createdAt"] = r.created_at;
  return j;
}

Json result_form(const ThreadSearchHit& r) {
  Json j = Json::object();
  j["thread_id"] = r.thread_id;
  j["title"] = r.title;
  j["snippet"] = r.snippet;
  j["match_count"] = r.match_count;
  j["last_updated"] = r.last_updated;
  return j;
}

Json result_form(const MemoryCollectionSummary& r) {
  Json j = Json::object();
  j["name"] = r.name;
  j["count"] = r.count;
  j["last_created"] = r.last_created;
  return j;
}

Json sorted_keys(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  // Pointers save copying the keys; they hold because the value is not changed while they are in
  // use.
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  // std::string compares by char; byte order needs unsigned comparison.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
    // The first byte of "é" in UTF-8 is 0xC3, which counts as 195 here and so sorts after "z" at
    // 122. A key that is a prefix of another comes first.
    return std::lexicographical_compare(
        a->begin(), a->end(), b->begin(), b->end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  Json out = Json::object();
  // The sorted order lasts only if Json keeps keys as inserted, which the declaration order of the
  // result form needs too.
  for (const std::string* k : keys) out[*k] = sorted_keys(value.at(*k));
  return out;
}

std::string dump_compact(const Json& value) {
  // Indent -1 puts everything on one line, and the false leaves non-ASCII characters as UTF-8
  // instead of escaping them.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

DbResult<SyncAuditRecord> sync_audit_from_row(const Stmt& row) {
  // The select must list these nine columns in this order; only index 7 is read as optional.
  Columns c(row);
  SyncAuditRecord r;
  r.thread_id = c.text(0);
  r.remote_thread_id = c.text(1);
  r.selected_by = c.text(2);
  r.visible_tail_score = c.int64(3);
  r.selected_turns = c.int64(4);
  r.all_turns = c.int64(5);
  r.current_branch_turns = c.int64(6);
  r.last_source_node_id = c.opt_text(7);
  r.created_at = c.int64(8);
  return c.done(std::move(r));
}

// Column 0 of such a row is the column's number, column 1 its name.
DbResult<std::string> table_column_name_from_row(const Stmt& row) { return row.text(1); }

}  // namespace orv
