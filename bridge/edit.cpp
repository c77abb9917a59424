/*
 * Carries out an edit of a sent message by handing a script to the provider's page, after refusing
 * when a send to that provider is still on its way. The Claude road records an attempt, evaluates
 * the script and starts a watchdog. The ChatGPT road approves a branch switch, then either
 * evaluates the script at once or keeps it in the bridge's single pending slot and navigates;
 * take_pending_edit later empties that slot for a loaded page. The pending slot and the set of
 * approved threads are the state shared through BridgeState.
 */
#include "bridge/edit.hpp"

#include <limits>

#include "bridge/attempt_queries.hpp"
#include "bridge/attempts.hpp"
#include "bridge/claude_bridge_script.hpp"
#include "bridge/send_context.hpp"
#include "bridge/watchdog.hpp"
#include "commands/hosts.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "embedded/chatgpt_edit_script_files.hpp"
#include "scripts/chatgpt_page.hpp"
#include "scripts/page_scripts.hpp"

namespace orv {

namespace {

// Takes the mutex of branch_switches itself, so a caller must not hold it already. Approving a
// thread needs nothing but its id.
void approve_branch_switch(BridgeState& bridge, const std::string& thread_id) {
  std::lock_guard<std::mutex> lock(bridge.branch_switches.mu);
  bridge.branch_switches.thread_ids.insert(thread_id);
}

// The conversation the edit is for: the one the request names, which must be its thread's.
Result<std::string> edit_conversation(App& app, const EditRequest& r) {
  // The trimmed form is what gets compared, returned and then used for both the script and the
  // address, so stray spaces around the id do not make it another conversation.
  std::string target = trim_unicode(r.remote_thread_id);
  if (!is_provider_conversation(target)) return fail(kEditChatgptNotSynced);
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  auto binding = load_thread_remote_binding(*db, r.thread_id);
  if (!binding) {
    // A thread without a row gets its own message; other database errors are passed on as such.
    if (binding.error().kind == DbError::Kind::NoRows) return fail(kEditNoThread);
    return db_fail(binding.error());
  }
  if (binding->remote_thread_id != target) return fail(kEditOtherConversation);
  return target;
}

Status edit_on_chatgpt(App& app, BridgeState& bridge, const EditRequest& r, const EditEnv& env) {
  Platform& p = app.platform;
  if (!p.has_window(kChatgptLabel)) return fail(kEditNoChatgptWindow);
  auto target = edit_conversation(app, r);
  if (!target) return std::move(target).take_error();
  auto url = p.current_url(kChatgptLabel);
  if (!url) return fail(url.error());
  if (!origin_on_hosts(*url, app.hosts.chatgpt, app.hosts.schemes)) return fail(kEditChatgptOffPage);
  auto script = build_chatgpt_edit_script(r, *target);
  if (!script) return std::move(script).take_error();
  // Every check that can refuse without touching the page comes before this, so those refusals
  // leave no approval. It is given before the script can run, so an import that follows the edit
  // finds it.
  approve_branch_switch(bridge, r.thread_id);

  // The right address is not enough: while the page is loading, a script evaluated now could be
  // lost with the old document.
  if (chatgpt_conversation_id(*url) == *target && !app.provider_page_loading.chatgpt) {
    // A failed hand-over keeps the approval: the page may still have made the edit.
    return p.eval_script(kChatgptLabel, *script);
  }
  // Kept for the page of its conversation, as a send is: the page-load handler hands it over.
  auto now = env.now_ms();
  // There is one slot, so a newer edit replaces one still kept. Without a clock stored_at is 0,
  // which take_pending_edit counts as long expired, so the next ChatGPT page load gets the script.
  bridge.pending_edit = PendingEdit{r.thread_id, *target, std::move(*script), now ? *now : 0};
  if (chatgpt_conversation_id(*url) == *target) return ok_status();  // that page is loading
  auto address = conversation_address(app.hosts, kChatgptService, *target);
  if (!address) {
    // Emptied here and after a failed navigation, or a later page load would run an edit already
    // reported as failed.
    bridge.pending_edit.reset();
    return std::move(address).take_error();
  }
  if (auto nav = p.navigate(kChatgptLabel, *address); !nav) {
    bridge.pending_edit.reset();
    return fail(kEditOpenFailed + nav.error());
  }
  return ok_status();
}

Status edit_on_claude(App& app, const EditRequest& r, const EditEnv& env) {
  if (!app.platform.has_window(kClaudeLabel)) return fail(kEditNoClaudeWindow);
  if (!is_provider_conversation(r.remote_thread_id)) return fail(kEditClaudeNotSynced);
  auto now = env.now_ms();
  std::string attempt_id = "edit_attempt_" + std::to_string(now ? *now : 0);

  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  // The row must exist before the page gets the script, since the page's reports and the watchdog
  // both refer to the attempt by this id.
  if (auto s = upsert_send_attempt(*db, attempt_id, r.thread_id, "claude", r.remote_thread_id,
                                   std::nullopt, SendAttemptStatus::sending);
      !s) {
    return s;
  }

  // Only the new text and the edited message's id go along; old_text and message_position serve
  // the ChatGPT road alone.
  auto script = build_claude_bridge_script(app.hosts, {.thread_id = r.thread_id,
                                                       .message = r.new_text,
                                                       .attempt_id = attempt_id,
                                                       .target_remote_thread_id = r.remote_thread_id,
                                                       .edit_node_id = r.message_node_id});
  if (!script) return std::move(script).take_error();
  // When the page does not take the script, the attempt is marked failed so that it does not stay
  // in flight. The caller gets the start error even if that marking fails too.
  if (auto e = app.platform.eval_script(kClaudeLabel, *script); !e) {
    std::string text = kEditClaudeStartFailed + e.error();
    (void)apply_bridge_status_to_attempt(app.database_path, attempt_id, "failed", text);
    return fail(text);
  }
  // Started only once the page has the script; an attempt that failed above needs no guarding.
  env.start_watchdog(app, attempt_id);
  return ok_status();
}

Status refuse_during_send(App& app, const EditRequest& r, const EditEnv& env) {
  // Without a clock every send on its way counts, however old.
  auto now = env.now_ms();
  // With the clock at 1000000 the limit is 760000: a send whose row last moved before that no
  // longer blocks the edit.
  std::int64_t since = now ? *now - kEditSendWindowMs : std::numeric_limits<std::int64_t>::min();
  auto db = open_store(app.database_path);
  if (!db) return db_fail(db.error());
  // The same exact match chooses the road in edit_message_via_provider, so the sends counted are
  // those of the page the edit will use.
  const char* service = r.service && *r.service == "claude" ? kClaudeService : kChatgptService;
  auto live = count_sends_on_their_way(*db, service, since);
  if (!live) return db_fail(live.error());
  if (*live > 0) return fail(kEditDuringSend);
  return ok_status();
}

}  // namespace

EditEnv default_edit_env(const BridgeState& bridge) {
  EditEnv env;
  env.now_ms = [] { return now_ms(); };
  // The callback keeps a reference to the bridge, which must outlive the returned EditEnv.
  env.start_watchdog = [&bridge](App& app, std::string attempt_id) {
    spawn_send_attempt_watchdog(app, bridge, std::move(attempt_id));
  };
  return env;
}

Result<std::string> build_chatgpt_edit_script(const EditRequest& r, const std::string& conversation_id) {
  const auto& files = embedded::chatgpt_edit_script_files();
  std::string_view source = embedded_text(files, "chatgpt_edit.js");
  if (source.empty()) return fail("the ChatGPT edit script is not built in");
  // Calls go through the page's invoke function only; no raw posts.
  CallOptions options;
  options.raw_fallback = false;
  options.debug_tag = "[edit-bridge] ";
  // Zero is a real position, the thread's last user message. A negative number is passed as null,
  // the same as none given.
  Json position = r.message_position && *r.message_position >= 0 ? Json(*r.message_position) : Json(nullptr);
  return build_page_script(source, options,
                           {{"THREAD_ID", Json(r.thread_id)},
                            {"OLD_TEXT", Json(r.old_text)},
                            {"NEW_TEXT", Json(r.new_text)},
                            {"NODE_ID", optional_json(r.message_node_id)},
                            {"POSITION", position},
                            {"CONVERSATION_ID", Json(conversation_id)}});
}

std::optional<std::string> take_pending_edit(BridgeState& bridge, const ProviderHosts& hosts,
                                             const std::string& url, std::int64_t now) {
  auto& slot = bridge.pending_edit;
  if (!slot || !origin_on_hosts(url, hosts.chatgpt, hosts.schemes)) return std::nullopt;
  // An edit stored at 100000 is still waiting at 160000 and expired at 160001. A clock that has
  // gone back also counts as expired, or the edit could wait without end.
  bool expired = now - slot->stored_at > kPendingEditLifetimeMs || now < slot->stored_at;
  // A page without a conversation, such as the home page, leaves the edit in place for the next
  // load. After expiry it is handed over anyway, so that the script can report instead of the edit
  // vanishing silently.
  if (chatgpt_conversation_id(url).empty() && !expired) return std::nullopt;
  std::string script = std::move(slot->script);
  slot.reset();
  return script;
}

Status edit_message_via_provider(App& app, BridgeState& bridge, const EditRequest& request,
                                 const EditEnv& env) {
  // Checked before either road, so a refused edit writes no attempt, approves no branch and leaves
  // the pending slot alone.
  if (auto busy = refuse_during_send(app, request, env); !busy) return busy;
  if (request.service && *request.service == "claude") return edit_on_claude(app, request, env);
  return edit_on_chatgpt(app, bridge, request, env);
}

Status accept_provider_branch(BridgeState& bridge, const std::string& thread_id) {
  // Trimming serves only the check for a blank id; the id is stored as given.
  if (trim_unicode(thread_id).empty()) return fail(kThreadIdRequired);
  approve_branch_switch(bridge, thread_id);
  return ok_status();
}

}  // namespace orv
