#pragma once
// Every event the native side sends to the workspace page, one typed emitter each, so every
// emitter writes the same payload form. Record payloads list their members in declaration
// order; built payloads (assembled at emission) list them in ascending byte order of their
// keys, nested objects included; an optional member without a value is null, never left out.
//
// Events go to the workspace window only: no page script listens, and a provider page must not
// see another provider's replies or addresses. Emitting never waits for the page and never
// fails for the emitter. Any thread: one lock orders the emissions of the whole process, so
// the turn and status events of one reply are never split by another thread's event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/app.hpp"
#include "core/json.hpp"
#include "core/records.hpp"  // sorted_keys

namespace orv {

// --- record payloads ---

struct BridgeStatusPayload {
  std::string thread_id;
  std::string service;
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> attempt_id;
};

struct ImportStatusPayload {
  std::string thread_id;
  std::string service;
  std::string remote_thread_id;
  std::string title;
  std::string status;  // "done", "failed" or "deferred"
  std::optional<std::string> message;
  bool silent = false;
  bool accepted = false;
  std::int64_t old_turn_count = 0;
  std::int64_t new_turn_count = 0;
  std::string import_source;
  std::string reason;
};

struct ServiceNavigationPayload {
  std::string service;
  std::string url;
};

struct ServiceTabPayload {
  std::string service;
};

Json result_form(const BridgeStatusPayload& p);
Json result_form(const ImportStatusPayload& p);
Json result_form(const ServiceNavigationPayload& p);
Json result_form(const ServiceTabPayload& p);

// --- built payloads ---

// `turn` is the reply's TurnRecord in its value form; its keys are put in byte order here too.
Json bridge_turn_streamed_payload(const std::optional<std::string>& attempt_id, bool is_final,
                                  const std::string& service, const std::string& thread_id,
                                  const Json& turn);
// The failure form of the import status; its thread id is the one indexing would give the
// conversation ("thread_" and the SHA-1 of "service:remote id"), not looked up.
Json import_failed_payload(const std::string& service, const std::string& remote_thread_id,
                           const std::string& message);
// "request_id" names the refresh that asked for the listing; absent for a listing nobody asked
// for by id.
Json index_done_payload(const std::string& service, std::int64_t count, const std::string& request_id = "");
Json index_failed_payload(const std::string& service, const std::string& message, const std::string& request_id = "");
Json artifacts_updated_payload(const std::string& thread_id);
Json edit_status_payload(const std::string& thread_id, bool ok, const std::string& message);
Json edit_regenerated_payload(const std::string& thread_id);
Json workspace_assignment_done_payload(const std::string& thread_id,
                                       const std::string& workspace_id, bool success,
                                       const std::optional<std::string>& native_title);

// --- emitters ---

void emit_provider_bridge_status(App& app, const BridgeStatusPayload& payload);
// A streamed or stored reply: the turn event, then its status event ("streaming",
// "stream_final" or "done"), with no other event between them.
void emit_provider_bridge_reply(App& app, const std::optional<std::string>& attempt_id,
                                bool is_final, const std::string& service,
                                const std::string& thread_id, const Json& turn,
                                const BridgeStatusPayload& status);
void emit_provider_import_status(App& app, const ImportStatusPayload& payload);
void emit_provider_import_failed(App& app, const std::string& service,
                                 const std::string& remote_thread_id, const std::string& message);
void emit_provider_index_done(App& app, const std::string& service, std::int64_t count,
                              const std::string& request_id = "");
void emit_provider_index_failed(App& app, const std::string& service, const std::string& message,
                                const std::string& request_id = "");
void emit_provider_artifacts_updated(App& app, const std::string& thread_id);
void emit_edit_status(App& app, const std::string& thread_id, bool ok, const std::string& message);
void emit_edit_regenerated(App& app, const std::string& thread_id);
void emit_workspace_assignment_done(App& app, const std::string& thread_id,
                                    const std::string& workspace_id, bool success,
                                    const std::optional<std::string>& native_title);
void emit_service_navigation(App& app, const ServiceNavigationPayload& payload);
void emit_service_tab_changed(App& app, const ServiceTabPayload& payload);
// The search index's build: turns indexed of the total, and whether it is over.
void emit_search_index_status(App& app, std::int64_t indexed, std::int64_t total, bool done);
// A provider window's download ended (or was refused): the window is usually hidden, so the
// workspace tells the user too.
void emit_provider_download_finished(App& app, const std::string& service, bool success,
                                     const std::string& message);
// The provider page could not be loaded (tls: its secure connection failed).
void emit_provider_unreachable(App& app, const std::string& service, const std::string& url, bool tls);
// A page loaded in the provider window that could not load one before: it can be reached again.
void emit_provider_reachable(App& app, const std::string& service, const std::string& url);
// "provider-page-elsewhere" {message, service, url}: the window of a provider that could not be
// reached loaded a page that is not the provider's (a sign-in page, a captive portal's).
void emit_provider_page_elsewhere(App& app, const std::string& service, const std::string& url,
                                  const std::string& message);
// The artifact preview window of the turn: "running", "not_responding" or "closed".
void emit_artifact_preview_status(App& app, const std::string& turn_id, const char* state);
// Files dragged over the workspace window: "orvanel://drag-enter", "orvanel://drag-leave" or
// "orvanel://drag-drop", each with {"paths": [...]}.
void emit_file_drag(App& app, const char* event, const std::vector<std::string>& paths);

}  // namespace orv
