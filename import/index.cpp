/*
 * Runs a provider's conversation listing in two halves. The asking half checks the provider
 * window, notes the request id in the shared windows state and evaluates a script there; the
 * storing half takes the candidates a page reported, filters them, merges them into the threads in
 * one transaction and announces the count. The request id ties the halves together: it travels
 * inside the script's payload and stays noted until a listing reports under it. Every check of the
 * window comes before the script runs, because each of them can end the refresh with a text for
 * the user.
 */
#include "import/index.hpp"

#include "commands/events.hpp"
#include "commands/providers.hpp"
#include "core/clock.hpp"
#include "core/console.hpp"
#include "core/db_error.hpp"
#include "core/local_store.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "core/url.hpp"
#include "embedded/index_script_files.hpp"
#include "import/row_queries.hpp"
#include "windows/load_error_page.hpp"
#include "scripts/chatgpt_page.hpp"
#include "scripts/claude_page.hpp"
#include "scripts/page_scripts.hpp"
#include "windows/service_webviews.hpp"
#include "windows/service_windows.hpp"

namespace orv {

namespace {

constexpr const char* kListAfterSignIn = "refresh threads again";

std::string_view index_file(std::string_view name) {
  return embedded_text(embedded::index_script_files(), name);
}

// Fails even when the navigation worked: the page is only now being replaced, so no listing can
// run in it and the caller has to stop with the opening text. An address that does not parse is
// refused before the window is touched.
Status send_home(App& app, const char* label, const std::string& home, const char* opening) {
  if (!parse_origin(home)) return fail("invalid home address: " + home);
  if (auto went = app.platform.navigate(label, home); !went) return went;
  return fail(opening);
}

// Shows and focuses the workspace when the first list since a sign-in arrives while the user
// is looking at the provider window: the list proves the session works.
void session_proof(App& app, const std::string& service) {
  // The exchange marks the list as seen before any window is looked at. A first list that arrives
  // while the provider window is hidden or unfocused therefore uses up the one chance, and later
  // lists leave the focus alone until the flag is cleared.
  if (app.provider_indexed_since_auth.of(service).exchange(true)) return;
  const bool claude = service == "claude";
  const std::string label = service_label(service);
  Platform& p = app.platform;
  if (!p.has_window(label)) return;
  auto visible = p.is_visible(label);
  if (!visible || !*visible) return;
  auto focused = p.is_focused(label);
  if (!focused || !*focused) return;
  (claude ? app.service_window_opened.claude : app.service_window_opened.chatgpt) = false;
  if (!p.has_window(kWorkspaceLabel)) return;
  (void)p.show_window(kWorkspaceLabel);
  (void)p.focus_window(kWorkspaceLabel);
}

// Threads of the service the list did not name: not deleted, not local, in no workspace or
// project. Failures are dropped: the count is a hint that nothing reads yet.
void count_misses(Db& db, const std::string& service, const std::vector<ThreadRecord>& listed) {
  std::string sql =
      "UPDATE threads SET deletion_miss_count = deletion_miss_count + 1 WHERE service = ? AND "
      "is_deleted = 0 AND origin_kind != 'local' AND workspace_id IS NULL AND project_name IS "
      "NULL AND id NOT IN (";
  // One placeholder for each listed thread: three threads give "?,?,?". The service fills the
  // first placeholder of the statement and the ids follow in list order, so the binding below must
  // keep that order.
  for (std::size_t i = 0; i < listed.size(); ++i) sql += i ? ",?" : "?";
  sql += ")";
  auto st = db.prepare(sql);
  if (!st) return;
  int at = 1;
  if (!st->bind(at++, service)) return;
  for (const auto& t : listed) {
    if (!st->bind(at++, t.id)) return;
  }
  (void)st->step();
}

// An empty id adds no member at all, so the page script sees a payload without requestId, not one
// with an empty text.
Json with_request_id(Json payload, const std::string& request_id) {
  if (!request_id.empty()) payload["requestId"] = request_id;
  return payload;
}

}  // namespace

// A missing script file and a failed build both come back as the empty text, which
// refresh_provider_threads turns into its "not built in" failure.
std::string build_claude_index_script(const ProviderHosts& hosts, const std::string& request_id) {
  const CallOptions calls{.rejection_log = "[Orvanel] claude index invoke failed",
                          .debug_tag = "[claude-index] "};
  std::string_view body = index_file("claude_index.js");
  if (body.empty()) return {};
  auto script = build_claude_page_script(body, calls, {{"PAYLOAD", with_request_id(Json::object(), request_id)}}, hosts);
  return script ? *script : std::string();
}

Result<std::string> build_chatgpt_index_script(const ProviderHosts& hosts,
                                               const std::string& service, const std::string& request_id) {
  const CallOptions calls{.rejection_log = "[Orvanel] provider invoke failed",
                          .debug_tag = "[provider-index-script] "};
  std::string_view body = index_file("chatgpt_index.js");
  if (body.empty()) return fail("the ChatGPT index script is not built in");
  Json payload = Json::object();
  payload["service"] = service;
  return build_chatgpt_page_script(body, calls, {{"PAYLOAD", with_request_id(std::move(payload), request_id)}}, hosts);
}

std::string asked_listing_id(const WindowsState& windows, const std::string& service) {
  auto asked = windows.listing_asked.find(service);
  return asked == windows.listing_asked.end() ? std::string() : asked->second;
}

void listing_reported(WindowsState& windows, const std::string& service, const std::string& request_id) {
  auto asked = windows.listing_asked.find(service);
  // Only the report that carries the waiting id ends the wait. With "a" waiting, a report under
  // "b" or under no id leaves it in place, and the next listing still carries "a".
  if (!request_id.empty() && asked != windows.listing_asked.end() && asked->second == request_id) {
    windows.listing_asked.erase(asked);
  }
}

Status refresh_provider_threads(App& app, WindowsState& windows, const std::string& service,
                                const std::string& asked_id) {
  Platform& p = app.platform;
  // An id given by the caller wins; otherwise the listing takes over the one still waiting for
  // this service, so its report can answer that refresh too.
  const std::string request_id = asked_id.empty() ? asked_listing_id(windows, service) : asked_id;
  say(fill("[provider-index] listing asked for {}{}", {service, request_id.empty() ? "" : " (" + request_id + ")"}));
  // Our error page lists nothing: the refresh ends now, with what stands in its way.
  if (service == "claude" || service == "chatgpt") {
    if (auto unreachable = remind_provider_unreachable(app, windows, service)) return fail(*unreachable);
  }
  if (service == "claude") {
    if (!p.has_window(kClaudeLabel)) return fail("claude-service not found");
    auto url = p.current_url(kClaudeLabel);
    if (!url) return fail(url.error());
    // Tested before the host check below: a sign-in page may sit on another host, and send_home
    // would then navigate away from a form the user is filling in.
    if (auto signing_in = require_not_signing_in(p, app.hosts, kClaudeService, kListAfterSignIn); !signing_in) {
      say("[provider-index] listing held for claude: its window shows a sign-in page");
      return signing_in;
    }
    if (!origin_on_hosts(*url, app.hosts.claude, app.hosts.schemes)) {
      return send_home(app, kClaudeLabel, app.hosts.claude_start_url,
                       "Claude provider window is opening. Log in, then refresh threads again.");
    }
    std::string script = build_claude_index_script(app.hosts, request_id);
    if (script.empty()) return fail("the Claude index script is not built in");
    // Noted only after every check has passed, so a refused refresh leaves the earlier state
    // alone, and before the script runs, so the id is in place when the page reports. An empty id
    // must not overwrite one that waits.
    if (!request_id.empty()) windows.listing_asked[service] = request_id;
    return p.eval_script(kClaudeLabel, script);
  }
  if (service == "chatgpt") {
    // A freshly made window goes through the same checks as an old one, so a first refresh can
    // still end at the sign-in or host test.
    if (!p.has_window(kChatgptLabel)) {
      if (auto made = create_chatgpt_service_webview(app, windows); !made) return made;
    }
    auto url = p.current_url(kChatgptLabel);
    if (!url) return fail(url.error());
    // The nudge at start-up and every refresh leave a sign-in page to the user typing into it.
    if (auto signing_in = require_not_signing_in(p, app.hosts, kChatgptService, kListAfterSignIn); !signing_in) {
      say("[provider-index] listing held for chatgpt: its window shows a sign-in page");
      return signing_in;
    }
    if (!origin_on_hosts(*url, app.hosts.chatgpt, app.hosts.schemes)) {
      return send_home(app, kChatgptLabel, provider_home_address(app.hosts, kChatgptService),
                       "ChatGPT provider window is opening. Log in, then refresh threads again.");
    }
    auto script = build_chatgpt_index_script(app.hosts, "chatgpt", request_id);
    if (!script) return fail(script.error());
    if (!request_id.empty()) windows.listing_asked[service] = request_id;
    return p.eval_script(kChatgptLabel, *script);
  }
  return fail(fill("unsupported service: {}", {service}));
}

std::string not_a_provider_conversation_text(const std::string& command, const std::string& id) {
  return command + " refused: " + id + " is a thread kept on this computer, not a provider conversation";
}

void provider_index_failed(App& app, const std::string& service, const std::string& message,
                           const std::string& request_id) {
  say("[provider-index] failed for " + service + ": " + message);
  emit_provider_index_failed(app, service, message, request_id);
}

Result<std::vector<ThreadRecord>> finish_provider_thread_index(
    App& app, const std::string& service, const std::vector<ProviderThreadInput>& listed,
    const std::string& request_id) {
  say(fill("[provider-index] received {} thread candidates for {}{}",
           {std::to_string(listed.size()), service, request_id.empty() ? "" : " (" + request_id + ")"}));
  // A listed placeholder id would title and date the local thread that carries it.
  std::vector<ProviderThreadInput> threads;
  threads.reserve(listed.size());
  for (const auto& candidate : listed) {
    // Candidates with a local id are dropped here with a log line. Blank ids are dropped without
    // one, here or at the empty test in the storing loop.
    if (is_provider_conversation(candidate.remote_thread_id)) {
      threads.push_back(candidate);
    } else if (!trim_unicode(candidate.remote_thread_id).empty()) {
      say("[provider-index] " + not_a_provider_conversation_text("listing", trim_unicode(candidate.remote_thread_id)));
    }
  }
  // Comes before the store is opened, and whatever the list holds: an empty list or a database
  // failure does not keep the workspace from coming forward.
  session_proof(app, service);

  auto db = open_store(app.database_path);
  if (!db) return fail(db_error_text(db.error()));
  auto now = now_ms();
  if (!now) return fail(now.error());

  // One transaction: a commit per conversation costs a disk flush each, seconds for a long
  // list. What the candidates before a failing one stored is committed all the same.
  if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) return fail(db_error_text(begun.error()));
  std::vector<ThreadRecord> stored;
  stored.reserve(threads.size());
  for (const auto& candidate : threads) {
    std::string id = trim_unicode(candidate.remote_thread_id);
    std::string title = trim_unicode(candidate.title);
    if (id.empty() || title.empty()) continue;
    // The page scripts put the id into their request paths: one that reads as "." or ".." (plain
    // or encoded) would step up the path there, and names no conversation.
    if (!provider_id_path_segment(id)) {
      say("[provider-index] skipped a listed id that is not a conversation id");
      continue;
    }
    // A candidate without a date gets the time read once before the loop, so all undated
    // candidates of one listing share the same value.
    auto row = upsert_indexed_thread(*db, service, id, title, candidate.updated_at.value_or(*now),
                                     candidate.project_name);
    if (!row) {
      // Keeps the rows merged so far and rolls back only if that commit fails too. The caller gets
      // the row's error either way, without a miss count or a done event.
      if (!db->exec("COMMIT")) (void)db->exec("ROLLBACK");
      return fail(row.error());
    }
    stored.push_back(std::move(*row));
  }
  // With nothing stored the list in count_misses would be empty, and SQLite takes NOT IN () as
  // true for every row: a single empty listing would count a miss for all the threads it looks at.
  if (!stored.empty()) count_misses(*db, service, stored);
  if (auto committed = db->exec("COMMIT"); !committed) {
    (void)db->exec("ROLLBACK");
    return fail(db_error_text(committed.error()));
  }
  // Sent after the commit, so a page that reads the threads on this event finds the new rows. The
  // count covers stored candidates, not all that were listed.
  emit_provider_index_done(app, service, static_cast<std::int64_t>(stored.size()), request_id);
  return stored;
}

}  // namespace orv
