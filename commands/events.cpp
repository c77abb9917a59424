/*
 * Turns native-side results into JSON events and sends them to the window labelled
 * kWorkspaceLabel. An emitter builds its payload, through a result_form overload, a payload
 * builder or key by key, and passes it to deliver, which takes the one emission lock and hands
 * over to deliver_locked. The payload is finished before the lock is taken, so the lock covers
 * just the platform call. The reply emitter takes the lock itself because it has two events to
 * keep together. The import status emitters can also record that a status was told, and do so
 * before they send it.
 */
#include "commands/events.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/text.hpp"
#include "core/records.hpp"
#include "core/threads.hpp"

namespace orv {

namespace {

// std::mutex is not recursive: code that already holds it must call deliver_locked, since deliver
// would lock it a second time on the same thread.
std::mutex g_emit_mu;

// Delivery errors are not the emitter's concern: the page may simply not be loaded yet.
void deliver_locked(App& app, const char* event, const Json& payload) {
  // Both the returned result and an exception are dropped here, so a caller with two events to
  // send goes on to the second even when the first fails.
  try {
    (void)app.platform.emit(kWorkspaceLabel, event, payload);
  } catch (...) {
  }
}

// Covers one event per lock. Two calls in a row can therefore have another thread's event between
// them.
void deliver(App& app, const char* event, const Json& payload) {
  std::lock_guard lock(g_emit_mu);
  deliver_locked(app, event, payload);
}

}  // namespace

// The assignments run in the struct's declaration order, which is the key order promised for
// record payloads, so a new member goes in at its declared place. An unset message or attempt_id
// still gets its key, with null as the value.
Json result_form(const BridgeStatusPayload& p) {
  Json j = Json::object();
  j["thread_id"] = p.thread_id;
  j["service"] = p.service;
  j["status"] = p.status;
  j["message"] = optional_json(p.message);
  j["attempt_id"] = optional_json(p.attempt_id);
  return j;
}

// Goes out under the same event name as import_failed_payload but with a different key set: title
// is present here and not there, so a handler of the event cannot count on it.
Json result_form(const ImportStatusPayload& p) {
  Json j = Json::object();
  j["thread_id"] = p.thread_id;
  j["service"] = p.service;
  j["remote_thread_id"] = p.remote_thread_id;
  j["title"] = p.title;
  j["status"] = p.status;
  j["message"] = optional_json(p.message);
  j["silent"] = p.silent;
  j["accepted"] = p.accepted;
  j["old_turn_count"] = p.old_turn_count;
  j["new_turn_count"] = p.new_turn_count;
  j["import_source"] = p.import_source;
  j["reason"] = p.reason;
  return j;
}

Json result_form(const ServiceNavigationPayload& p) {
  Json j = Json::object();
  j["service"] = p.service;
  j["url"] = p.url;
  return j;
}

Json result_form(const ServiceTabPayload& p) {
  Json j = Json::object();
  j["service"] = p.service;
  return j;
}

Json bridge_turn_streamed_payload(const std::optional<std::string>& attempt_id, bool is_final,
                                  const std::string& service, const std::string& thread_id,
                                  const Json& turn) {
  // The JSON library reads the braced key and value pairs as an object. sorted_keys then decides
  // the order, so the order of the pairs here does not reach the output.
  return sorted_keys(Json{{"attempt_id", optional_json(attempt_id)},
                          {"is_final", is_final},
                          {"service", service},
                          {"thread_id", thread_id},
                          {"turn", turn}});
}

// A failure has fixed values for everything but the ids and the message: not accepted, not silent,
// and 0 turns both before and after, whatever the conversation already holds.
Json import_failed_payload(const std::string& service, const std::string& remote_thread_id,
                           const std::string& message) {
  return sorted_keys(Json{{"accepted", false},
                          {"import_source", "provider_error"},
                          {"message", message},
                          {"new_turn_count", 0},
                          {"old_turn_count", 0},
                          {"reason", "provider_import_failed"},
                          {"remote_thread_id", remote_thread_id},
                          {"service", service},
                          {"silent", false},
                          {"status", "failed"},
                          {"thread_id", remote_thread_local_id(service, remote_thread_id)}});
}

namespace {

// Works on its own copy of the payload. The id is added before sorting so that it lands in its
// place: a finished listing comes out as count, message, request_id, service, status. An empty id
// leaves the key out instead of sending null.
Json with_request_id(Json payload, const std::string& request_id) {
  if (!request_id.empty()) payload["request_id"] = request_id;
  return sorted_keys(payload);
}

}  // namespace

// Only a count of exactly 1 takes the singular: 1 gives "Indexed 1 provider thread." and 0 gives
// "Indexed 0 provider threads."
Json index_done_payload(const std::string& service, std::int64_t count, const std::string& request_id) {
  return with_request_id(Json{{"count", count},
                              {"message", fill(count == 1 ? "Indexed {} provider thread." : "Indexed {} provider threads.",
                                               {std::to_string(count)})},
                              {"service", service},
                              {"status", "done"}},
                         request_id);
}

// Has no count key, so a handler must look at status before it reads count.
Json index_failed_payload(const std::string& service, const std::string& message, const std::string& request_id) {
  return with_request_id(Json{{"message", message}, {"service", service}, {"status", "failed"}}, request_id);
}

// A single key is in order by itself; with a second one this would need sorted_keys like its
// neighbours.
Json artifacts_updated_payload(const std::string& thread_id) {
  return Json{{"thread_id", thread_id}};
}

Json edit_status_payload(const std::string& thread_id, bool ok, const std::string& message) {
  return sorted_keys(Json{{"message", message}, {"ok", ok}, {"thread_id", thread_id}});
}

Json edit_regenerated_payload(const std::string& thread_id) {
  return Json{{"thread_id", thread_id}};
}

// success and native_title are passed on independently: nothing here ties a title to a successful
// assignment.
Json workspace_assignment_done_payload(const std::string& thread_id,
                                       const std::string& workspace_id, bool success,
                                       const std::optional<std::string>& native_title) {
  return sorted_keys(Json{{"native_title", optional_json(native_title)},
                          {"success", success},
                          {"thread_id", thread_id},
                          {"workspace_id", workspace_id}});
}

void emit_provider_bridge_status(App& app, const BridgeStatusPayload& payload) {
  deliver(app, "provider-bridge-status", result_form(payload));
}

void emit_provider_bridge_reply(App& app, const std::optional<std::string>& attempt_id,
                                bool is_final, const std::string& service,
                                const std::string& thread_id, const Json& turn,
                                const BridgeStatusPayload& status) {
  Json turn_payload = bridge_turn_streamed_payload(attempt_id, is_final, service, thread_id, turn);
  Json status_payload = result_form(status);
  // One lock spans both sends. Two deliver calls would release it in between and let another
  // thread's event slip in.
  std::lock_guard lock(g_emit_mu);
  deliver_locked(app, "provider-bridge-turn-streamed", turn_payload);
  deliver_locked(app, "provider-bridge-status", status_payload);
}

void emit_provider_import_status(App& app, const ImportStatusPayload& payload) {
  // Noted before the send, so the note is made even if delivery then fails. A silent status is
  // still delivered but leaves no note.
  if (!payload.silent) note_import_status_told(app, payload.service, payload.remote_thread_id);
  deliver(app, "provider-import-status", result_form(payload));
}

void emit_provider_import_failed(App& app, const std::string& service,
                                 const std::string& remote_thread_id, const std::string& message) {
  // Needs no silent check, because import_failed_payload always sets silent to false.
  note_import_status_told(app, service, remote_thread_id);
  deliver(app, "provider-import-status", import_failed_payload(service, remote_thread_id, message));
}

void emit_provider_index_done(App& app, const std::string& service, std::int64_t count, const std::string& request_id) {
  deliver(app, "provider-index-status", index_done_payload(service, count, request_id));
}

void emit_provider_index_failed(App& app, const std::string& service, const std::string& message,
                                const std::string& request_id) {
  deliver(app, "provider-index-status", index_failed_payload(service, message, request_id));
}

void emit_search_index_status(App& app, std::int64_t indexed, std::int64_t total, bool done) {
  // The keys are assigned by hand in ascending byte order (done, indexed, total) without a
  // sorted_keys call, so a new key must be inserted at its sorted place. The emitters below that
  // fill a payload key by key depend on the same rule.
  Json payload = Json::object();
  payload["done"] = done;
  payload["indexed"] = indexed;
  payload["total"] = total;
  deliver(app, "search-index-status", payload);
}

void emit_provider_download_finished(App& app, const std::string& service, bool success,
                                     const std::string& message) {
  Json payload = Json::object();
  payload["message"] = message;
  payload["service"] = service;
  payload["success"] = success;
  deliver(app, "provider-download-finished", payload);
}

void emit_provider_unreachable(App& app, const std::string& service, const std::string& url, bool tls) {
  Json payload = Json::object();
  payload["service"] = service;
  payload["tls"] = tls;
  payload["url"] = url;
  deliver(app, "provider-unreachable", payload);
}

void emit_provider_reachable(App& app, const std::string& service, const std::string& url) {
  Json payload = Json::object();
  payload["service"] = service;
  payload["url"] = url;
  deliver(app, "provider-reachable", payload);
}

void emit_provider_page_elsewhere(App& app, const std::string& service, const std::string& url,
                                  const std::string& message) {
  Json payload = Json::object();
  payload["message"] = message;
  payload["service"] = service;
  payload["url"] = url;
  deliver(app, "provider-page-elsewhere", payload);
}

void emit_artifact_preview_status(App& app, const std::string& turn_id, const char* state) {
  Json payload = Json::object();
  payload["state"] = state;
  payload["turn_id"] = turn_id;
  deliver(app, "artifact-preview-status", payload);
}

// The event name comes from the caller, unlike in the other emitters. paths becomes a JSON array,
// [] when there are none, so the key is present in each drag event.
void emit_file_drag(App& app, const char* event, const std::vector<std::string>& paths) {
  Json payload = Json::object();
  payload["paths"] = paths;
  deliver(app, event, payload);
}

void emit_provider_artifacts_updated(App& app, const std::string& thread_id) {
  deliver(app, "provider-artifacts-updated", artifacts_updated_payload(thread_id));
}

void emit_edit_status(App& app, const std::string& thread_id, bool ok, const std::string& message) {
  deliver(app, "edit-status", edit_status_payload(thread_id, ok, message));
}

void emit_edit_regenerated(App& app, const std::string& thread_id) {
  deliver(app, "edit-regenerated", edit_regenerated_payload(thread_id));
}

void emit_workspace_assignment_done(App& app, const std::string& thread_id,
                                    const std::string& workspace_id, bool success,
                                    const std::optional<std::string>& native_title) {
  deliver(app, "workspace-assignment-done",
          workspace_assignment_done_payload(thread_id, workspace_id, success, native_title));
}

void emit_service_navigation(App& app, const ServiceNavigationPayload& payload) {
  deliver(app, "service-navigation", result_form(payload));
}

void emit_service_tab_changed(App& app, const ServiceTabPayload& payload) {
  deliver(app, "service-tab-changed", result_form(payload));
}

}  // namespace orv
