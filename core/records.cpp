#include "core/records.hpp"

#include <algorithm>
#include <cmath>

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
  j["has_images"] = r.has_images;
  j["has_artifacts"] = r.has_artifacts;
  j["provider_created_at"] = opt_real(r.provider_created_at);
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
  std::vector<const std::string*> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(&it.key());
  // std::string compares by char; byte order needs unsigned comparison.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) {
    return std::lexicographical_compare(
        a->begin(), a->end(), b->begin(), b->end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  Json out = Json::object();
  for (const std::string* k : keys) out[*k] = sorted_keys(value.at(*k));
  return out;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

DbResult<ThreadRecord> thread_from_row(const Stmt& row) {
  ThreadRecord r;
  auto id = row.text(0);
  if (!id) return id.error();
  auto service = row.text(1);
  if (!service) return service.error();
  auto remote = row.text(2);
  if (!remote) return remote.error();
  auto title = row.text(3);
  if (!title) return title.error();
  auto last = row.int64(4);
  if (!last) return last.error();
  auto origin = row.text(5);
  if (!origin) return origin.error();
  r.id = std::move(*id);
  r.service = std::move(*service);
  r.remote_thread_id = std::move(*remote);
  r.title = std::move(*title);
  r.last_updated = *last;
  r.origin_kind = std::move(*origin);
  std::optional<std::string>* opts[] = {&r.project_name, &r.summarizer_thread_id, &r.workspace_id,
                                        &r.workspace_name, &r.workspace_origin};
  for (int i = 0; i < 5; ++i) {
    auto v = row.opt_text(6 + i);
    if (!v) return v.error();
    *opts[i] = std::move(*v);
  }
  // A flag that does not read as a 32-bit integer counts as clear; the row still lists.
  bool* flags[] = {&r.user_titled, &r.is_deleted, &r.user_hidden};
  for (int i = 0; i < 3; ++i) {
    auto v = row.int32(11 + i);
    *flags[i] = v && *v != 0;
  }
  return r;
}

DbResult<SyncAuditRecord> sync_audit_from_row(const Stmt& row) {
  SyncAuditRecord r;
  std::string* texts[] = {&r.thread_id, &r.remote_thread_id, &r.selected_by};
  for (int i = 0; i < 3; ++i) {
    auto v = row.text(i);
    if (!v) return v.error();
    *texts[i] = std::move(*v);
  }
  std::int64_t* ints[] = {&r.visible_tail_score, &r.selected_turns, &r.all_turns,
                          &r.current_branch_turns};
  for (int i = 0; i < 4; ++i) {
    auto v = row.int64(3 + i);
    if (!v) return v.error();
    *ints[i] = *v;
  }
  auto node = row.opt_text(7);
  if (!node) return node.error();
  r.last_source_node_id = std::move(*node);
  auto created = row.int64(8);
  if (!created) return created.error();
  r.created_at = *created;
  return r;
}

DbResult<Json> transcript_turn_from_row(const Stmt& row) {
  auto role = row.text(0);
  if (!role) return role.error();
  auto html = row.opt_text(1);
  if (!html) return html.error();
  auto raw = row.opt_text(2);
  if (!raw) return raw.error();
  auto created = row.int64(3);
  if (!created) return created.error();
  Json j = Json::object();
  j["content_raw_json"] = optional_json(*raw);
  j["content_rendered_html"] = optional_json(*html);
  j["created_at"] = *created;
  j["role"] = *role;
  return j;
}

DbResult<std::string> table_column_name_from_row(const Stmt& row) { return row.text(1); }

}  // namespace orv
