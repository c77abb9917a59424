#include "bridge/send.hpp"

#include "bridge/attempt_queries.hpp"
#include "bridge/attempts.hpp"
#include "bridge/chatgpt_bridge_script.hpp"
#include "bridge/claude_bridge_script.hpp"
#include "bridge/edit.hpp"
#include "bridge/send_context.hpp"
#include "bridge/stop.hpp"
#include "bridge/user_turn.hpp"
#include "commands/events.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/rows.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/url.hpp"
#include "scripts/chatgpt_page.hpp"
#include "scripts/page_scripts.hpp"
#include "scripts/script_template.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"
#include "windows/workspace_window.hpp"

namespace orv {

namespace {

void emit_status(App& app, const SendRequest& r, const std::string& status,
                 const std::string& message, const std::optional<std::string>& attempt_id) {
  emit_provider_bridge_status(app, BridgeStatusPayload{r.thread_id, r.service, status, message, attempt_id});
}

// A start that fails once the attempt row exists fails the attempt with the same text, so the
// user turn is offered for retry instead of waiting on a watchdog that never started.
Err fail_attempt(Db& db, const std::string& attempt_id, std::string text) {
  (void)apply_bridge_status(db, attempt_id, "failed", text);
  return fail(std::move(text));
}

// A send that cannot go out because its provider page is not the provider's own (a sign-in
// page): the message never left, so the turn stored for it is taken back and its attempt fails
// with the same words; the workspace puts the text back into the composer. A send already
// handed on (no longer local_pending) keeps its turn, failed and offered for a retry.
Err withdraw_unsent_send(App& app, const SendRequest& r, const std::string& provider) {
  const std::string text = provider + " is opening. Log in if needed, then send again. " +
                           "Your message is back in the composer.";
  if (!r.attempt_id || blank(*r.attempt_id)) return fail(text);
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  const std::string unsent =
      "FROM turns WHERE role = 'user' AND attempt_id = ?1 AND thread_id = ?2 "
      "AND sync_state = 'provider_pending' AND EXISTS (SELECT 1 FROM send_attempts a "
      "WHERE a.id = ?1 AND a.thread_id = ?2 AND a.status = 'local_pending')";
  auto tx = Transaction::begin(*db);
  if (!tx) return db_fail(tx.error());
  auto turns = db->prepare("SELECT id " + unsent);
  if (!turns) return db_fail(turns.error());
  if (auto b = turns->bind_all(*r.attempt_id, r.thread_id); !b) return db_fail(b.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = turns->step();
    if (!row) return db_fail(row.error());
    if (!*row) break;
    auto id = turns->text(0);
    if (!id) return db_fail(id.error());
    ids.push_back(*id);
  }
  for (const auto& id : ids) {
    if (auto t = restore_thread_time_before_withdraw(*db, r.thread_id, id); !t) return db_fail(t.error());
  }
  auto taken = db->run("DELETE " + unsent, *r.attempt_id, r.thread_id);
  if (!taken) return db_fail(taken.error());
  if (auto c = tx->commit(); !c) return db_fail(c.error());
  if (auto failed = apply_bridge_status(*db, *r.attempt_id, "needs_login", text); !failed) {
    return std::move(failed).take_error();
  }
  return fail(text);
}

struct Target {
  std::optional<std::string> remote;
  bool start_new_chat = true;
};

Result<Target> read_target(Db& db, const std::string& thread_id) {
  Target t;
  auto binding = load_thread_remote_binding(db, thread_id);
  if (!binding) {
    if (binding.error().kind == DbError::Kind::NoRows) return t;
    return db_fail(binding.error());
  }
  const std::string& remote = binding->remote_thread_id;
  if (is_provider_conversation(remote)) {
    t.remote = remote;
    t.start_new_chat = false;
  }
  return t;
}

std::string attempt_id_for(const SendRequest& r) {
  if (r.attempt_id && !blank(*r.attempt_id)) return *r.attempt_id;
  return new_bridge_attempt_id();
}

struct Started {
  Db db;
  Target target;
  std::string attempt_id;
};

// The window parked behind the workspace, the thread's target read and the attempt recorded
// as sending: what both services do once their page is on the provider's host.
Result<Started> start_sending(App& app, const SendRequest& r, const char* label) {
  present_service_window(app, label);
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  auto target = read_target(*db, r.thread_id);
  if (!target) return std::move(target).take_error();
  Started started{std::move(*db), std::move(*target), attempt_id_for(r)};
  if (auto up = upsert_send_attempt(started.db, started.attempt_id, r.thread_id, r.service,
                                    started.target.remote, r.local_user_turn_id,
                                    SendAttemptStatus::sending);
      !up) {
    return std::move(up).take_error();
  }
  return started;
}

bool has_attachments(const SendRequest& r) { return r.attachments && !r.attachments->empty(); }

// Our error page stands at the address that failed, which may be the provider's own: it is no
// provider page, and a send given to it would only wait for the accept deadline. Neither is a
// page of another host: the window is sent home and the message given back.
Result<Json> refuse_off_provider_page(App& app, const SendRequest& r) {
  present_service_window(app, kChatgptLabel);
  if (auto nav = app.platform.navigate(kChatgptLabel, provider_home_address(app.hosts, kChatgptService)); !nav) {
    return std::move(nav).take_error();
  }
  emit_status(app, r, "needs_login", "ChatGPT is opening. Log in if needed, then send again.", std::nullopt);
  return withdraw_unsent_send(app, r, "ChatGPT");
}

// The page shows the send's conversation and no load is under way: the send script goes into it.
Result<Json> send_chatgpt_in_page(App& app, BridgeState& bridge, const SendRequest& r, Started& started,
                                  const std::function<void(const std::string&)>& spawn_watchdog) {
  const std::string& attempt_id = started.attempt_id;
  std::size_t count = 0;
  if (has_attachments(r)) {
    count = r.attachments->size();
    park_bridge_attachments(bridge.attachments, attempt_id, *r.attachments);
  } else {
    count = count_parked_bridge_attachments(bridge.attachments, attempt_id);
  }
  auto script = build_chatgpt_bridge_script(
      app.hosts, {.thread_id = r.thread_id,
                  .service = r.service,
                  .message = r.message,
                  .attempt_id = attempt_id,
                  .attachment_count = count,
                  .target_remote_thread_id = started.target.remote,
                  .start_new_chat = started.target.start_new_chat});
  if (!script) return fail_attempt(started.db, attempt_id, script.error());
  if (auto ev = app.platform.eval_script(kChatgptLabel, *script); !ev) {
    return fail_attempt(started.db, attempt_id, "Could not start the ChatGPT send bridge: " + ev.error());
  }
  spawn_watchdog(attempt_id);
  emit_status(app, r, "sent", "Provider bridge started. Waiting for ChatGPT to accept the prompt...", attempt_id);
  return Json(nullptr);
}

// The send is kept here until the page it is meant for has loaded (the page-load handler gives
// it to that page's resume script): a navigation to its conversation when `direct` is false,
// else the load under way.
Result<Json> hand_chatgpt_send_over(App& app, BridgeState& bridge, const SendRequest& r, Started& started,
                                    bool direct, const std::function<void(const std::string&)>& spawn_watchdog) {
  Db& db = started.db;
  const Target& target = started.target;
  const std::string& attempt_id = started.attempt_id;
  std::optional<Url> parsed;
  if (!direct) {
    auto address = conversation_address(app.hosts, kChatgptService, *target.remote);
    if (!address) return fail_attempt(db, attempt_id, address.error());
    auto url = parse_url(*address);
    if (!url) return fail_attempt(db, attempt_id, url.error());
    parsed = std::move(*url);
  }
  if (has_attachments(r)) park_bridge_attachments(bridge.attachments, attempt_id, *r.attachments);

  Json pending = Json::object();
  pending["attachmentCount"] = has_attachments(r) ? r.attachments->size() : 0;
  pending["attemptId"] = attempt_id;
  pending["localUserTurnId"] = optional_json(r.local_user_turn_id);
  pending["message"] = r.message;
  pending["service"] = r.service;
  pending["targetRemoteThreadId"] = optional_json(target.remote);
  pending["threadId"] = r.thread_id;
  bridge.pending_handoff =
      PendingBridgeHandoff{attempt_id, target.remote.value_or(""), pending, now_ms_or_zero()};
  if (!parsed) {
    emit_status(app, r, "navigating", "Waiting for ChatGPT to finish loading...", attempt_id);
    spawn_watchdog(attempt_id);
    return Json(nullptr);
  }
  emit_status(app, r, "navigating", "Opening the target ChatGPT thread...", attempt_id);
  if (auto nav = app.platform.navigate(kChatgptLabel, serialize_url(*parsed)); !nav) {
    // The send must not go out at a later load of that conversation: it failed.
    drop_pending_bridge_handoff(bridge, attempt_id);
    (void)app.platform.eval_script(kChatgptLabel, pending_bridge_cancel_snippet(attempt_id));
    return fail_attempt(db, attempt_id, "Could not open the target ChatGPT thread: " + nav.error());
  }
  spawn_watchdog(attempt_id);
  return Json(nullptr);
}

Result<Json> send_chatgpt(App& app, BridgeState& bridge, WindowsState& windows, const SendRequest& r,
                          const std::function<void(const std::string&)>& spawn_watchdog) {
  Platform& p = app.platform;
  // A window built just now, or one between a load's start and finish, still holds a document
  // that is not the provider's page: what it is given would be lost with it.
  bool loading = app.provider_page_loading.chatgpt;
  if (!p.has_window(kChatgptLabel)) {
    if (auto made = create_chatgpt_service_webview(app, windows); !made) return std::move(made).take_error();
    loading = true;
  }
  auto url = p.current_url(kChatgptLabel);
  if (!url) return fail(url.error());
  if (!origin_on_hosts(*url, app.hosts.chatgpt, app.hosts.schemes) || windows.provider_unreachable.chatgpt) {
    return refuse_off_provider_page(app, r);
  }

  auto started = start_sending(app, r, kChatgptLabel);
  if (!started) return std::move(started).take_error();
  const Target& target = started->target;
  bool direct = !target.remote || chatgpt_conversation_id(*url) == *target.remote;
  if (direct && !loading) return send_chatgpt_in_page(app, bridge, r, *started, spawn_watchdog);
  return hand_chatgpt_send_over(app, bridge, r, *started, direct, spawn_watchdog);
}

// A send handed back by a provider page's resume script goes out only while its attempt is
// still waiting to (sending): never for one that was stopped, failed, retried or answered.
Status check_resumed_send(App& app, const SendRequest& r) {
  if (!r.attempt_id || blank(*r.attempt_id)) return fail(kResumeRefused);
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  auto status = load_attempt_status(*db, *r.attempt_id);
  if (!status) return db_fail(status.error());
  if (!*status || **status != status_text(SendAttemptStatus::sending)) return fail(kResumeRefused);
  return ok_status();
}

// A send whose Stop came first is recorded as stopped, its one end state, and goes nowhere.
Err record_stopped_send(App& app, const SendRequest& r) {
  if (auto db = open_store(app.database_path)) {
    (void)upsert_send_attempt(*db, *r.attempt_id, r.thread_id, r.service, std::nullopt,
                              r.local_user_turn_id, SendAttemptStatus::stopped);
  }
  return fail(kStoppedBeforeSend);
}

Result<Json> send_claude(App& app, BridgeState& bridge, WindowsState& windows, const SendRequest& r,
                         const std::function<void(const std::string&)>& spawn_watchdog) {
  Platform& p = app.platform;
  if (!p.has_window(kClaudeLabel)) return fail("claude-service not found");
  auto url = p.current_url(kClaudeLabel);
  bool on_claude = url && origin_on_hosts(*url, app.hosts.claude, app.hosts.schemes) && !windows.provider_unreachable.claude;
  if (!on_claude) {
    (void)p.navigate(kClaudeLabel, provider_home_address(app.hosts, kClaudeService));
    emit_status(app, r, "needs_login", "Claude is opening. Log in if needed, then send again.",
                std::nullopt);
    return withdraw_unsent_send(app, r, "Claude");
  }

  auto started = start_sending(app, r, kClaudeLabel);
  if (!started) return std::move(started).take_error();
  Db& db = started->db;
  const Target& target = started->target;
  const std::string& attempt_id = started->attempt_id;
  std::size_t count = 0;
  if (has_attachments(r)) {
    count = r.attachments->size();
    park_bridge_attachments(bridge.attachments, attempt_id, *r.attachments);
  }
  auto script = build_claude_bridge_script(app.hosts, {.thread_id = r.thread_id,
                                                       .message = r.message,
                                                       .attempt_id = attempt_id,
                                                       .target_remote_thread_id = target.remote,
                                                       .start_new_chat = target.start_new_chat,
                                                       .attachment_count = count});
  if (!script) return fail_attempt(db, attempt_id, script.error());
  if (auto ev = p.eval_script(kClaudeLabel, *script); !ev) {
    return fail_attempt(db, attempt_id, "Could not start the Claude send bridge: " + ev.error());
  }
  spawn_watchdog(attempt_id);
  return Json(nullptr);
}

}  // namespace

std::string new_bridge_attempt_id() {
  return "bridge_attempt_" + std::to_string(now_ms_or_zero());
}

std::size_t count_parked_bridge_attachments(BridgeAttachmentStore& store,
                                            const std::string& attempt_id) {
  std::lock_guard lock(store.mu);
  auto it = store.by_attempt.find(attempt_id);
  return it == store.by_attempt.end() ? 0 : it->second.size();
}

void park_bridge_attachments(BridgeAttachmentStore& store, const std::string& attempt_id,
                             std::vector<BridgeAttachmentInput> list) {
  std::lock_guard lock(store.mu);
  store.by_attempt[attempt_id] = std::move(list);
}

std::vector<BridgeAttachmentInput> take_bridge_attachments(BridgeAttachmentStore& store,
                                                           const std::string& attempt_id) {
  std::lock_guard lock(store.mu);
  auto it = store.by_attempt.find(attempt_id);
  if (it == store.by_attempt.end()) return {};
  auto list = std::move(it->second);
  store.by_attempt.erase(it);
  return list;
}

Result<std::string> pending_bridge_store_snippet(const Json& payload) {
  return session_storage_snippet(kPendingBridgeKey, payload, "[Orvanel] failed to store pending provider bridge");
}

std::string pending_bridge_cancel_snippet(const std::string& attempt_id) {
  std::string id = js_literal(Json(attempt_id));
  std::string key = js_literal(Json(kPendingBridgeKey));
  return "(function(){try{var id=" + id +
         ";window.__orvanelCanceledBridgeAttempts=window.__orvanelCanceledBridgeAttempts||new Set();"
         "window.__orvanelCanceledBridgeAttempts.add(id);var text=sessionStorage.getItem(" + key +
         ");if(!text)return;var pending=null;try{pending=JSON.parse(text);}catch(_){}"
         "if(pending&&pending.attemptId===id)sessionStorage.removeItem(" + key +
         ");}catch(error){console.error('[Orvanel] failed to drop pending provider bridge',error);}})();";
}

namespace {

std::optional<std::string> take_pending_send(BridgeState& bridge, const ProviderHosts& hosts,
                                             const std::string& url) {
  auto& slot = bridge.pending_handoff;
  if (!slot) return std::nullopt;
  std::int64_t now = now_ms_or_zero();
  if (now - slot->stored_at > kPendingHandoffLifetimeMs || now < slot->stored_at) {
    slot.reset();
    return std::nullopt;
  }
  if (!origin_on_hosts(url, hosts.chatgpt, hosts.schemes)) return std::nullopt;
  if (!slot->target.empty() && chatgpt_conversation_id(url) != slot->target) return std::nullopt;
  Json payload = slot->payload;
  payload["expiresAt"] = slot->stored_at + kPendingHandoffLifetimeMs;
  slot.reset();
  auto snippet = pending_bridge_store_snippet(payload);
  if (!snippet) return std::nullopt;
  return *snippet;
}

}  // namespace

std::optional<std::string> take_pending_bridge_handoff(BridgeState& bridge, const ProviderHosts& hosts,
                                                       const std::string& url) {
  auto send = take_pending_send(bridge, hosts, url);
  auto edit = take_pending_edit(bridge, hosts, url, now_ms_or_zero());
  if (!edit) return send;
  if (!send) return edit;
  return *send + "\n" + *edit;
}

void drop_pending_bridge_handoff(BridgeState& bridge, const std::string& attempt_id) {
  if (bridge.pending_handoff && bridge.pending_handoff->attempt_id == attempt_id) {
    bridge.pending_handoff.reset();
  }
}

namespace {

// A send refused before it began (no provider window, an address that cannot be read) leaves
// its attempt as it was stored: that refusal fails it, so its message is a failed one like any
// other, never one that still seems on its way. An attempt that got further keeps what it has.
void fail_unstarted_attempt(App& app, const SendRequest& r, const std::string& text) {
  if (!r.attempt_id || blank(*r.attempt_id)) return;
  auto db = open_store(app.database_path);
  if (!db) return;
  auto status = load_attempt_status(*db, *r.attempt_id);
  if (!status || !*status || **status != status_text(SendAttemptStatus::local_pending)) return;
  (void)apply_bridge_status(*db, *r.attempt_id, "failed", text);
}

Result<Json> start_send(App& app, BridgeState& bridge, WindowsState& windows, const SendRequest& request,
                        const std::function<void(const std::string&)>& spawn_watchdog) {
  if (blank(request.thread_id) || blank(request.message)) {
    return fail("thread_id and message are required");
  }
  if (request.resumed_by_page && (request.service == "claude" || request.service == "chatgpt")) {
    if (auto may = check_resumed_send(app, request); !may) return std::move(may).take_error();
  }
  // A Stop may come before its send (a page's call can overtake another's): the send then
  // never goes out.
  if (request.attempt_id && attempt_stopped_by_workspace(bridge, *request.attempt_id)) {
    return record_stopped_send(app, request);
  }
  if (request.service == "claude") return send_claude(app, bridge, windows, request, spawn_watchdog);
  if (request.service == "chatgpt") return send_chatgpt(app, bridge, windows, request, spawn_watchdog);
  return fail("unsupported service: " + request.service);
}

// The user turn a send names, when stored, is its own: a user message of its thread that no
// retry replaced. One not stored is none to change.
Status check_turn_of_send(App& app, const SendRequest& r) {
  if (!r.local_user_turn_id || blank(*r.local_user_turn_id) || app.database_path.empty()) return ok_status();
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  auto foreign = single_int64(*db,
                              "SELECT COUNT(*) FROM turns WHERE id = ?1 AND (thread_id <> ?2 OR role <> 'user' "
                              "OR COALESCE(sync_state, '') = 'retry_superseded')",
                              trim_unicode(*r.local_user_turn_id), r.thread_id);
  if (!foreign) return db_fail(foreign.error());
  if (*foreign > 0) return fail(kNotTheSendsTurn);
  return ok_status();
}

}  // namespace

Result<Json> send_message_via_provider(App& app, BridgeState& bridge, WindowsState& windows,
                                       const SendRequest& request,
                                       const std::function<void(const std::string&)>& spawn_watchdog) {
  // Refused before anything is written or opened: the attempt of a stale turn is not this one.
  if (!blank(request.thread_id)) {
    if (auto own = check_turn_of_send(app, request); !own) return std::move(own).take_error();
  }
  auto sent = start_send(app, bridge, windows, request, spawn_watchdog);
  // A page's resumed send that is refused leaves its attempt to the send that owns it.
  if (!sent && !request.resumed_by_page) fail_unstarted_attempt(app, request, sent.error());
  return sent;
}

}  // namespace orv
